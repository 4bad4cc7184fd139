#pragma once
// The low-pass in front of a resampler that lowers the rate: a linear-phase
// FIR (windowed sinc, Kaiser window) that passes up to 0.9 of the output's
// Nyquist frequency and stops from that frequency on, about 70 dB down, so
// that nothing above it folds back into the audio. One channel per instance;
// state is kept across calls.
//
// Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

class antiAliasFilter {
public:
    // outRate below inRate, both above 0; else std::logic_error.
    antiAliasFilter(int inRate, int outRate);

    // One input sample in, the filtered sample out (delayed by delay()
    // samples, clamped to 16 bits).
    std::int16_t push(std::int16_t x) noexcept;
    // Back to silence.
    void reset() noexcept;

    // Q14 taps, symmetric, summing to exactly 16384 (DC passes unchanged).
    const std::vector<std::int16_t>& taps() const noexcept { return m_taps; }
    // (taps - 1) / 2: the filter's delay in input samples.
    std::size_t delay() const noexcept { return (m_taps.size() - 1) / 2; }

private:
    std::vector<std::int16_t> m_taps;
    // The last taps() samples twice over, so that the newest window is always
    // one contiguous run: m_line[m_pos .. m_pos + taps()).
    std::vector<std::int16_t> m_line;
    std::size_t m_pos = 0;
};
