/*
 * Carries out what the signal events ask for when the main loop calls it. Quit, next track and
 * playlist reload only raise a flag, while log rotation goes to the logger and shuffle is changed
 * in the configuration.
 */
#include "app/mainLoopActions.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/mainLog.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "programming/playlistManager.h"
#include "support/logger.h"
#include "support/thread.h"

void requestQuit() noexcept {
    // The shutdown wakes the sleeping threads, after the loop's last line.
    raiseStopFlagQuietly();
}

void requestNextTrack() {
    kMainTag.info("SIGWINCH; Next Song");
    g_nextTrack.store(1);
}

void rotateLogs() {
    kMainTag.info("SIGHUP; Rotating Log File");
    if (g_logger) g_logger->log(loggerRotateMessage());
}

void requestReloadPlaylist() {
    g_reloadPlaylist.store(1);
    kMainTag.info("SIGUSR1; Reload Playlist");
}

void toggleShuffle() {
    try {
        // Any non-zero shuffle counts as on, so 1 becomes "0" and 0 becomes "1"; the log line then
        // reads the setting back.
        const std::vector<std::pair<std::string, std::string>> batch{{"shuffle", g_config.shuffle() != 0 ? "0" : "1"}};
        g_config.setOptions(batch);
        kMainTag.info(std::string("SIGUSR2; Toggle Shuffle ") + (g_config.shuffle() != 0 ? "on" : "off"));
    } catch (const std::exception& e) {
        kMainTag.error(e.what());
    }
}
