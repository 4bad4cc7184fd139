// The control paths of the admin server and the drain of its queue, on the
// main thread.

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/apiFrame.h"
#include "app/apiServer.h"
#include "app/configWrite.h"
#include "app/mainLog.h"
#include "app/mainLoopActions.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "programming/djManager.h"
#include "support/logTag.h"

namespace {

const char* const kOkPage = "<html><body>OK</body></html>";

// Numbering starts at 1, so a tag of 0 matches no case in answer() and ends in its default, which
// sends nothing.
enum pathTag { apiTag = 1, quitTag, rotateTag, nextTag, reloadTag, shuffleTag, kickTag, restartTag, shiftTag, writeTag };

void replyOk(httpServer_RequestEntry& request) { sendReply(request, kOkPage, "text/html"); }

// The decoded query parameter, or the default when it is absent.
std::string queryParam(const httpServer_RequestEntry& request, const std::string& name, const std::string& fallback) {
    // The first match wins when a name is repeated, and a parameter that is present but empty
    // gives an empty string, not the fallback.
    for (const queryPair& p : request.queryParams())
        if (p.first.toStdString() == name) return p.second.toStdString();
    return fallback;
}

// One queued request; true when it asked for a restart.
bool answer(const refPtr<httpServer_RequestEntry>& request) {
    httpServer_RequestEntry& r = *request;
    switch (r.tag()) {
    case apiTag:
        return dispatchApiRequest(request);
    case quitTag:
        // Here, as for rotate, next, reload and shuffle, the reply goes out before the action, so
        // an exception from the action reaches the log but no longer the client. Kick, restart and
        // write act first, so their failure can still be answered with a 500.
        replyOk(r);
        requestQuit();
        break;
    case rotateTag:
        replyOk(r);
        rotateLogs();
        break;
    case nextTag:
        replyOk(r);
        requestNextTrack();
        break;
    case reloadTag:
        replyOk(r);
        requestReloadPlaylist();
        break;
    case shuffleTag:
        replyOk(r);
        toggleShuffle();
        break;
    case kickTag:
        kickDJ(r);
        replyOk(r);
        break;
    case restartTag: {
        std::string why, notice;
        // The throw skips the return of true, so a failed write leaves the program running;
        // handleWebEvent logs the reason and sends it to the client.
        if (!writeChangesBeforeRestart(why, notice)) throw std::runtime_error(why);
        if (notice.empty()) {
            replyOk(r);
        } else {
            kMainTag.warning(notice);
            sendReply(r, "<html><body>OK<p>" + xmlEscaped(notice) + "</body></html>", "text/html");
        }
        return true;
    }
    case shiftTag: {
        long long seconds = 0;
        const std::string fault = timeShiftFault(queryParam(r, "t", "0"), seconds);
        // Truncation makes a remainder below one second count as nothing pending: 0.7 and -0.7
        // both become 0, and a new shift is accepted.
        const long pending = static_cast<long>(std::trunc(g_timeShift.load()));
        if (!fault.empty()) {
            sendBadRequest(r, fault);
        } else if (pending != 0 && seconds != 0) {
            // A second shift is not applied while one is pending; the page shows what is left
            // instead. With 30 pending, t=10 answers 30 and changes nothing.
            sendReply(r, "<html><body>" + std::to_string(pending) + "</body></html>", "text/html");
        } else {
            // 0 also takes back a shift that is still pending.
            setTimeShift(r);
            replyOk(r);
        }
        break;
    }
    case writeTag:
        writeConfigAndCalendarTHROW();
        replyOk(r);
        break;
    default:
        break;
    }
    return false;
}

// The client of a request whose action failed learns it, unless it was
// answered before the failure.
void answerFailure(httpServer_RequestEntry& request, const std::string& what) {
    if (!request.responseText().empty()) return;
    sendStatusReply(request, "500 Internal Server Error", "",
                    "<html><head><title>Internal Server Error</title></head><body>Internal Server Error<p>" +
                        xmlEscaped(what) + "</body></html>");
}

} // namespace

// Drains the whole queue before returning, so requests queued behind a restart are still handled.
// The caller carries out the restart when the result is true.
bool handleWebEvent(apiServer* server) {
    if (!server) return false;
    bool restart = false;
    httpServer_SocketListener& listener = server->listener();
    while (listener.hasRequests()) {
        const refPtr<httpServer_RequestEntry> request = listener.popRequest();
        if (!request) break;
        try {
            // The check stands inside the try, so an exception from it costs this one request, not
            // the rest of the queue.
            if (!checkAdminCredentials(*request)) continue;
            // Only ever set, never assigned from answer(), or a later ordinary request would
            // cancel an earlier restart.
            if (answer(request)) restart = true;
        } catch (const std::exception& e) {
            logText::error(std::string("handleWebEvent") + e.what());
            answerFailure(*request, e.what());
        } catch (...) {
            logText::error("handleWebEvent Unknown exception");
            answerFailure(*request, "Unknown exception");
        }
    }
    return restart;
}

void kickDJ(const httpServer_RequestEntry& request) {
    const int seconds = durationSeconds(queryParam(request, "duration", "00:15:00"));
    if (g_djManager) g_djManager->banActiveDJ(seconds);
    kMainTag.info("DJ Kick");
}

// Returns an empty string when the text is valid. The parsed value lands in seconds even when a
// fault is returned, so callers must test the result first.
std::string timeShiftFault(const std::string& text, long long& seconds) {
    const char* start = text.c_str();
    char* end = nullptr;
    // Text too large for a long long comes back as its extreme value, which leaves the refusal to
    // the range check below.
    seconds = std::strtoll(start, &end, 10);
    // The whole text: "1e3" must not shift by 1 s, nor "2.9" by 2.
    if (end == start || *end != '\0') return "Time shift " + text + " is not a whole number of seconds";
    if (seconds < -kMaxTimeShiftSeconds || seconds > kMaxTimeShiftSeconds)
        return "Time shift " + text + " is out of range (-" + std::to_string(kMaxTimeShiftSeconds) + " to " +
               std::to_string(kMaxTimeShiftSeconds) + " seconds)";
    return std::string();
}

// Parses the parameter again and returns silently on a fault. It neither replies nor looks for a
// pending shift; answer() does both around the call.
void setTimeShift(const httpServer_RequestEntry& request) {
    long long seconds = 0;
    if (!timeShiftFault(queryParam(request, "t", "0"), seconds).empty()) return;
    // Replaces the stored value rather than adding to it, which is why a 0 cancels.
    g_timeShift.store(static_cast<double>(seconds));
    std::ostringstream line;
    line << "Time shift " << g_timeShift.load();
    kMainTag.info(line.str());
}
