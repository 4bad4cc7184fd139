/*
 * Runs the main thread between start-up and shutdown: it waits on g_controlEvents, lets the
 * calendar work, then acts on the event that ended the wait. Signals map to the request functions,
 * the admin event to handleWebEvent, and the message queue to handleMsg, which restarts or adjusts
 * parts on this same thread. The loop ends once the stop flag is set, and its result tells the
 * caller whether to run again.
 */
#include "app/mainLoop.h"

#include <exception>
#include <string>

#include "app/apiServer.h"
#include "app/mainComponents.h"
#include "app/mainLog.h"
#include "app/mainLoopActions.h"
#include "app/service.h"
#include "app/vuMeter.h"
#include "audio/capture.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "programming/calendarManager.h"
#include "support/thread.h"

namespace {

const int kLoopWaitMs = 1000;

void openCapture() {
    if (!g_capture) return;
    (void)g_capture->open(uniString::utf8(g_config.capturedevice()), uniString::utf8(g_config.captureinput()),
                          static_cast<std::uint32_t>(g_config.capturesamplerate()),
                          static_cast<std::uint32_t>(g_config.capturechannels()));
}

} // namespace

void handleMsg(const mainThreadMessage& message) {
    try {
        switch (message.code()) {
        case 1:
            openCapture();
            break;
        case 2:
            if (g_capture) g_capture->close();
            break;
        case 3:
            kMainTag.info("Admin server restart");
            restartAdminServer();
            if (g_vuPush) g_vuPush->detach();
            break;
        case 4:
            kMainTag.info("DJ server restart");
            restartDJServers();
            break;
        case 5:
            kMainTag.info("VU image reload");
            reloadVUImages();
            break;
        case 6:
            kMainTag.info("DJ replay gain adjust");
            applyDJReplayGain();
            break;
        case 7:
            kMainTag.info("Capture replay gain adjust");
            applyCaptureReplayGain();
            break;
        case 8:
            kMainTag.info("Flash policy server restart");
            restartFlashPolicyServer();
            break;
        case 9:
            postSpecialFile(uniString::utf8(g_config.serverbackupfile()), 0);
            break;
        case 10:
            postSpecialFile(uniString::utf8(g_config.serverintrofile()), 1);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        // A failed restart, such as an admin server that cannot be created, ends here and the loop
        // goes on.
        logText::error(e.what());
    } catch (...) {
        logText::error("handleMsg Unknown exception");
    }
}

int runMainLoop() {
    int result = 0;
    while (!stopFlag()) {
        // The result is the list index plus one: quit at index 0 gives 1, the message queue at
        // index 6 gives 7, and a time-out gives none of these. The order in which startUp fills
        // the list therefore fixes the case numbers.
        const int woken = waitForMultipleObjects(static_cast<int>(g_controlEvents.size()), g_controlEvents.data(),
                                                 false, kLoopWaitMs);
        if (g_calendarManager) g_calendarManager->timeSlice();
        switch (woken) {
        case 1:
            requestQuit();
            break;
        case 2:
            requestNextTrack();
            break;
        case 3:
            rotateLogs();
            break;
        case 4:
            requestReloadPlaylist();
            break;
        case 5:
            toggleShuffle();
            break;
        case 6:
            // With adminport 0 this case does not come up, as the slot then holds an event that is
            // never set. A true return means restart, so the loop ends with kRestartResult instead
            // of 0.
            if (handleWebEvent(g_adminServer)) {
                result = kRestartResult;
                setStopFlag(true);
            }
            break;
        case 7:
            if (g_msgQueue) handleMsg(g_msgQueue->pop());
            break;
        default:  // time-out
            break;
        }
    }
    return result;
}
