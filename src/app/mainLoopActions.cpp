#include "app/mainLoopActions.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "audio/sharedFlags.h"
#include "config/config.h"
#include "programming/playlistManager.h"
#include "support/logger.h"
#include "support/thread.h"

namespace {

void logLine(const WEX_logger::message& m) {
    if (g_logger) g_logger->log(m);
}

} // namespace

void requestQuit() noexcept {
    setStopFlag(true);
}

void requestNextTrack() {
    logLine(logMsgInfo(uniString::utf8("[MAIN] SIGWINCH; Next Song")));
    g_nextTrack.store(1);
}

void rotateLogs() {
    logLine(logMsgInfo(uniString::utf8("[MAIN] SIGHUP; Rotating Log File")));
    logLine(loggerRotateMessage());
}

void requestReloadPlaylist() {
    g_reloadPlaylist.store(1);
    logLine(logMsgInfo(uniString::utf8("[MAIN] SIGUSR1; Reload Playlist")));
}

void toggleShuffle() {
    try {
        const std::vector<std::pair<std::string, std::string>> batch{{"shuffle", g_config.shuffle() != 0 ? "0" : "1"}};
        g_config.setOptions(batch);
        logLine(logMsgInfo(uniString::utf8(std::string("[MAIN] SIGUSR2; Toggle Shuffle ") +
                                           (g_config.shuffle() != 0 ? "on" : "off"))));
    } catch (const std::exception& e) {
        logLine(logMsgError(uniString::utf8(std::string("[MAIN] ") + e.what())));
    }
}
