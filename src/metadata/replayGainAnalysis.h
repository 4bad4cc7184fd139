#pragma once
// The loudness of one track of 16-bit PCM as a ReplayGain 1.0 track gain:
// equal-loudness filter (10th-order Yule-Walker, then a 2nd-order Butterworth
// high-pass), the mean square of each 50 ms window, a histogram of window
// levels in 0.01 dB steps, and the 95th-percentile level against 64.82 dB.
// Only the track gain; no album gain, no peak.
//
// One state per track, used by one thread; it has no lock.

#include <cstdint>
#include <memory>
#include <string>

class replayGainAnalysis {
public:
    // Null when the rate is not one of the twelve the filter tables cover
    // (96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
    // 11025, 8000 Hz).
    static std::unique_ptr<replayGainAnalysis> create(std::uint32_t sampleRate);

    ~replayGainAnalysis();
    replayGainAnalysis(const replayGainAnalysis&) = delete;
    replayGainAnalysis& operator=(const replayGainAnalysis&) = delete;

    // Interleaved samples with 16-bit values, not scaled. Mono feeds both
    // sides; past two channels the others are ignored. The filters carry on
    // from call to call, so the whole track is one signal.
    void analyze(const float* samples, std::uint32_t channels, std::size_t frames) noexcept;

    // The track gain in dB; 0 when not one window was complete. A last window
    // that is not full does not count.
    float gain() const noexcept;

    // Samples per channel in one window (the rate / 20, halves rounded up).
    int windowLength() const noexcept;

private:
    struct impl;
    explicit replayGainAnalysis(std::unique_ptr<impl> state) noexcept;
    std::unique_ptr<impl> m_impl;
};

// The gain as the tags carry it: printf's %g of the float, then " db"
// (-6.52 gives "-6.52 db", 0 gives "0 db").
std::string replayGainText(float gain);
