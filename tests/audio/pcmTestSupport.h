#pragma once
// Shared helpers of the PCM road tests: generated PCM, options set through a
// real configuration file, and stand-in encoder identities.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/configFile.h"
#include "config/config.h"

class encoderBase;

namespace pcmtest {

const double pi = 3.14159265358979323846;

// Interleaved sine of the given frequency, the same on every channel.
inline std::vector<std::int16_t> tone(double hz, int rate, int channels, std::size_t frames, double amplitude) {
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * pi * hz * f / rate)));
        for (int c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

// Seeded full-scale noise.
inline std::vector<std::int16_t> noise(std::size_t values, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<std::int16_t> out(values);
    for (auto& v : out) v = static_cast<std::int16_t>(dist(gen));
    return out;
}

using testConfig::loadOptions;

inline void resetOptions() { g_config.reset(); }

// Encoder identities are only compared, never dereferenced.
inline encoderBase* fakeEncoder(int n) {
    static char tokens[16];
    return reinterpret_cast<encoderBase*>(&tokens[n]);
}

} // namespace pcmtest
