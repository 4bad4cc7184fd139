#include "app/mainLoop.h"

#include <exception>
#include <string>

#include "app/apiServer.h"
#include "app/mainComponents.h"
#include "app/mainLoopActions.h"
#include "app/service.h"
#include "app/vuMeter.h"
#include "audio/capture.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "programming/calendarManager.h"
#include "support/logger.h"
#include "support/thread.h"

namespace {

const int kLoopWaitMs = 1000;

void logInfo(const char* text) {
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
}
void logError(const std::string& text) {
    if (g_logger) g_logger->log(logMsgError(uniString::utf8(text)));
}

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
            logInfo("[MAIN] Admin server restart");
            restartAdminServer();
            if (g_vuPush) g_vuPush->detach();
            break;
        case 4:
            logInfo("[MAIN] DJ server restart");
            restartDJServers();
            break;
        case 5:
            logInfo("[MAIN] VU image reload");
            reloadVUImages();
            break;
        case 6:
            logInfo("[MAIN] DJ replay gain adjust");
            applyDJReplayGain();
            break;
        case 7:
            logInfo("[MAIN] Capture replay gain adjust");
            applyCaptureReplayGain();
            break;
        case 8:
            logInfo("[MAIN] Flash policy server restart");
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
        logError(e.what());
    } catch (...) {
        logError("handleMsg Unknown exception");
    }
}

int runMainLoop() {
    int result = 0;
    while (!stopFlag()) {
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
