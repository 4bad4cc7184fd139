// The first main body: the start-up checks of a pass and a main loop that
// answers the process events. The full main body, with the audio road, the
// listeners and the admin server, takes its place.

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/mainBody.h"
#include "app/mainLoopActions.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "programming/playlistManager.h"
#include "support/fileUtils.h"
#include "support/logger.h"
#include "support/processEntry.h"
#include "support/sync.h"
#include "support/thread.h"

namespace {

const int kLoopWaitMs = 1000;

void logInfo(const std::string& text) {
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
}

void logWarning(const std::string& text) {
    if (g_logger) g_logger->log(logMsgWarning(uniString::utf8(text)));
}

void resetRunFlags() {
    setStopFlag(false);
    g_restartNeeded.store(false);
    g_captureActive.store(false);
    g_nextTrack.store(0);
    g_reloadPlaylist.store(0);
    g_timeMultiplier.store(1);
    g_timeShift.store(0.0);
    std::srand(static_cast<unsigned>(::time(nullptr)));
}

void logBanner() {
    const std::string stars(63, '*');
    logInfo(stars);
    logInfo("** Strevix Quenlo Content Provider");
    logInfo("** Use \"vt_coder filename.conf\" to specify a config file.");
    logInfo(stars);
    logInfo("[Strevix] TELV/posix(linux x86) v" + getVersionString() + " (Jul  7 2011) starting up...");
    logInfo("[MAIN] PID: " + std::to_string(::getpid()));
}

// Without a readable file from the command line the console chooser offers
// the files of the working directory.
void checkConfiguration(vtCoderService& service) {
    const std::string named = g_config.mainConfigFile();
    if (!named.empty() && config::fileReadable(named)) {
        logInfo("[MAIN] Loaded config from " + named);
        return;
    }
    const std::string previousLogFile = g_config.logfile();
    if (!g_config.chooseConfigFile())
        throw std::runtime_error(named.empty()
                                     ? "[MAIN] No config file passed"
                                     : "[MAIN] Passed config file does not exist (check the file path exists)");
    const std::string logFile = g_config.logfile();
    if (logFile != previousLogFile) {
        const std::size_t slash = logFile.rfind('/');
        if (slash != std::string::npos && !fileExistsByGlob(logFile.substr(0, slash + 1)))
            throw std::runtime_error("[MAIN] Log file path does not exist (check the folder path exists)");
        service.startLogger(uniString::utf8(getVersionString()), true);
    }
    logInfo("[MAIN] Loaded config from " + g_config.mainConfigFile());
}

// The version-2 DJ listener takes djport2, the version-1 listener djport+1.
void checkDJPorts() {
    const long long djport = g_config.djport();
    const long long djport2 = g_config.djport2();
    if (djport2 > 0 && (djport2 == djport || djport2 == djport + 1))
        throw std::runtime_error(
            "[MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=" +
            std::to_string(djport - 1) + " or djport2=" + std::to_string(djport + 2) +
            " as its currently set to overlap `djport' which is not allowed.");
}

void runMainLoop() {
    WEX_namespace::Win32SyncObject* events[] = {&g_quitEvent, &g_sigwinchEvent, &g_sighupEvent, &g_sigusr1Event,
                                                &g_sigusr2Event};
    const int count = static_cast<int>(sizeof events / sizeof events[0]);
    while (!stopFlag()) {
        switch (waitForMultipleObjects(count, events, false, kLoopWaitMs)) {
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
        default: // time-out
            break;
        }
    }
}

// The error line of a pass. When the failure took the logger with it (a new
// log file that could not be opened), the line goes out on a console logger
// of its own rather than being lost.
void reportFailure(vtCoderService& service, const std::string& text) {
    if (g_logger)
        g_logger->log(logMsgError(uniString::utf8(text)));
    else
        service.fatalError(uniString::utf8(text));
}

} // namespace

int mainBody(vtCoderService& service) {
    int result = 0;
    try {
        resetRunFlags();
        for (const std::string& m : g_config.deferredMessages()) logWarning(m);
        logBanner();
        checkConfiguration(service);
        checkDJPorts();
        runMainLoop();
        logInfo("[MAIN] Exiting loop");
    } catch (const std::exception& e) {
        reportFailure(service, e.what());
        result = -2;
    } catch (...) {
        reportFailure(service, "[MAIN] Unknown exception caught");
        result = -1;
    }
    setStopFlag(true);
    (void)setEvent(g_quitEvent);
    g_config.reset();
    return result;
}
