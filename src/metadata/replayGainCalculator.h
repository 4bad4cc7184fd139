#pragma once
// The replay-gain calculator's thread, in its first form: measuring and
// tagging files is not built yet, so the thread behaves as the calculator
// does while calculatereplaygain is off: it opens the start gate for the
// decode thread and the broadcasters at once, and leaves it open when it ends.
// Run as Tthread<replayGainCalculator>, started by the main body after the
// endpoints and before the decode thread, joined after the stop flag is set.

#include <cstdint>

#include "support/uniString.h"

class replayGainFiles;
class startGate;

class replayGainCalculator {
public:
    // Neither is owned; both outlive the calculator.
    replayGainCalculator(replayGainFiles& files, startGate& gate) noexcept : m_files(files), m_gate(gate) {}
    virtual ~replayGainCalculator() = default;
    replayGainCalculator(const replayGainCalculator&) = delete;
    replayGainCalculator& operator=(const replayGainCalculator&) = delete;

    // Returns 0 once the stop flag is set.
    int operator()();

    // The next file to measure (empty: none queued). Opens the gate when one
    // is taken after replaygainrunahead files were, and when none is queued,
    // so that playing starts once the first files are measured. Calculator
    // thread.
    uniString::utf8 takeFile();

private:
    replayGainFiles& m_files;
    startGate& m_gate;
    std::uint64_t m_taken = 0;  // files handed to this calculator
};
