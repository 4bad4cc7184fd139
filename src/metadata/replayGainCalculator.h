#pragma once
// The replay-gain calculator's thread, in its first form: measuring and
// tagging files is not built yet, so the thread behaves as the calculator
// does while calculatereplaygain is off: it gives the decode thread its head
// start at once and again every few seconds, and once more when it ends.
// Run as Tthread<replayGainCalculator>, started by the main body after the
// endpoints and before the decode thread, joined after the stop flag is set.

class replayGainCalculator {
public:
    replayGainCalculator() = default;
    virtual ~replayGainCalculator() = default;
    replayGainCalculator(const replayGainCalculator&) = delete;
    replayGainCalculator& operator=(const replayGainCalculator&) = delete;

    // Returns 0 once the stop flag is set.
    int operator()();
};
