// The operations that steer the running program. Each only sets a flag or
// posts a message: the decode thread, the main loop or the main body acts on
// it after the reply has gone.

#include <stdexcept>
#include <string>

#include "app/apiOperations.h"
#include "app/configWrite.h"
#include "app/mainLog.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "support/thread.h"

namespace {

// The reply of an operation that answers nothing but its frame.
void replyEmpty(apiRequest& request, const std::string& seq) {
    std::string text = replyOpening(seq) + restartElement();
    finishReply(request, text);
}

void post(const mainThreadMessage& message) {
    if (g_msgQueue) g_msgQueue->post(message);
}

} // namespace

void API_nexttrack(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_nexttrack", request, form, seq)) return;
    replyEmpty(request, seq);
    g_nextTrack.store(1);
}

void API_capture(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_capture", request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement();
    try {
        const std::string state = form["state"];
        if (state == "on") {
            post(mainThreadMessage::captureOn());
            g_config.setCaptureOption();
        } else if (state == "off") {
            post(mainThreadMessage::captureOff());
            g_config.clearCaptureOption();
        } else {
            throw std::runtime_error("Invalid state parameter " + state);
        }
        static const char* const kWarnings[][2] = {
            {"mode", "mode parameter not supported"},
            {"duration", "duration parameter not yet supported"},
            {"volume", "volume parameter not yet supported"},
            {"undervolume", "undervolume parameter not yet supported"},
        };
        for (const auto& w : kWarnings)
            if (form.count(w[0])) text += xmlElement("warning", w[1]);
    } catch (const std::exception& e) {
        text += "<error>" + xmlEncoded(e.what()) + "</error>\n";
    }
    finishReply(request, text);
}

void API_quit(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_quit", request, form, seq)) return;
    replyEmpty(request, seq);
    setStopFlag(true);
}

// The restart itself follows once the main loop has answered every request;
// what the API changed is written first, and a failed write refuses it.
bool restartOperation(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_restart", request, form, seq)) return false;
    std::string why, notice;
    const bool written = writeChangesBeforeRestart(why, notice);
    std::string text = replyOpening(seq) + restartElement();
    if (!written) text += "<error>" + xmlEncoded(why) + "</error>\n";
    if (!notice.empty()) {
        kMainTag.warning(notice);
        text += xmlElement("warning", notice.c_str()) + "\n";
    }
    finishReply(request, text);
    return written;
}

void API_restart(apiRequest request, apiForm& form) { (void)restartOperation(request, form); }
