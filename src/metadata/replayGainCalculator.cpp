#include "metadata/replayGainCalculator.h"

#include <string>

#include "config/config.h"
#include "programming/playlistManager.h"
#include "support/logger.h"
#include "support/thread.h"

namespace {

void logLine(const WEX_logger::message& m) {
    if (g_logger) g_logger->log(m);
}

void signalHeadStart() {
    if (g_playlistManager) g_playlistManager->signalReplayGainHeadStart();
}

} // namespace

int replayGainCalculator::operator()() {
    logLine(logMsgInfo(uniString::utf8("[RGCALC] Thread running")));
    if (g_config.calculatereplaygain())
        logLine(logMsgWarning(uniString::utf8("[RGCALC] Replay-gain calculation is not available yet")));
    for (;;) {
        if (stopFlag()) {
            logLine(logMsgInfo(uniString::utf8("[RGCALC] Thread exiting")));
            signalHeadStart();
            return 0;
        }
        signalHeadStart();
        // Five seconds in short steps, so a stop is seen at once.
        for (int i = 0; i < 50 && !stopFlag(); ++i) selectSleep(0, 100000);
    }
}
