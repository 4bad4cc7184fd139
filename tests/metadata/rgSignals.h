#pragma once
// Test signals for the loudness analysis, made here: a sine, seeded pink
// noise and seeded white noise, as interleaved 16-bit samples.

#include <cmath>
#include <cstdint>
#include <vector>

namespace rgSignals {

inline std::vector<std::int16_t> sine(std::uint32_t rate, std::uint32_t channels, double seconds, double hz,
                                      double amplitude) {
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * i / rate)));
        for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

// A fixed 32-bit generator, so every run (and every tool) sees the same noise.
struct lcg {
    std::uint32_t state;
    double next() {  // -1 .. 1
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

inline std::vector<std::int16_t> whiteNoise(std::size_t frames, std::uint32_t channels, std::uint32_t seed,
                                            double amplitude) {
    lcg g{seed};
    std::vector<std::int16_t> out(frames * channels);
    for (auto& s : out) s = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * g.next()));
    return out;
}

// Pink noise: white noise through a fixed three-pole filter, the same on every channel.
inline std::vector<std::int16_t> pinkNoise(std::uint32_t rate, std::uint32_t channels, double seconds,
                                           std::uint32_t seed) {
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    lcg g{seed};
    std::vector<std::int16_t> out(frames * channels);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = g.next();
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        double p = (b0 + b1 + b2 + w * 0.1848) * 0.11;
        if (p > 1) p = 1;
        if (p < -1) p = -1;
        const auto v = static_cast<std::int16_t>(std::lround(p * 32767.0));
        for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

inline std::vector<float> toFloats(const std::vector<std::int16_t>& in) {
    return std::vector<float>(in.begin(), in.end());
}

} // namespace rgSignals
