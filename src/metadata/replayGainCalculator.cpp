#include "metadata/replayGainCalculator.h"

#include "config/config.h"
#include "metadata/replayGainFiles.h"
#include "support/logTag.h"
#include "support/startGate.h"
#include "support/thread.h"

namespace {
inline constexpr logTag kRgCalcTag{"[RGCALC]"};
} // namespace

int replayGainCalculator::operator()() {
    kRgCalcTag.info("Thread running");
    if (g_config.calculatereplaygain()) kRgCalcTag.warning("Replay-gain calculation is not available yet");
    m_gate.open();
    for (;;) {
        if (stopFlag()) {
            kRgCalcTag.info("Thread exiting");
            m_gate.open();
            return 0;
        }
        // Five seconds in short steps, so a stop is seen at once.
        for (int i = 0; i < 50 && !stopFlag(); ++i) selectSleep(0, 100000);
    }
}

uniString::utf8 replayGainCalculator::takeFile() {
    const uniString::utf8 path = m_files.nextReplayGainPath();
    if (path.empty()) {
        m_gate.open();
        return path;
    }
    // Compared before counting, widened so a negative option opens at once.
    const std::int64_t before = static_cast<std::int64_t>(m_taken++);
    if (before >= static_cast<std::int64_t>(g_config.replaygainrunahead())) m_gate.open();
    return path;
}
