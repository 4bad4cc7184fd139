#ifndef VT_TESTS_PLATFORM_MP3STREAMMAKER_H
#define VT_TESTS_PLATFORM_MP3STREAMMAKER_H

// MPEG audio streams made in-process with our MP3 encoder kit, for the decoder tests that must
// not depend on external tools: a tone of a given length at a given format, as raw frames.

#include "platform/encodedAudio.h"
#include "platform/mp3EncoderKit.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mp3Stream
{

// CBR Layer III frames of a tone (amplitude -6 dBFS) of `seconds` at rate and channels.
inline std::vector<uint8_t> encodeTone(double hz, int rate, int channels, double seconds,
                                       int bitRate)
{
    MP3ENC_Instance* inst = nullptr;
    if (MP3ENC_Open(&inst, rate, bitRate, channels, 0, 0) != 0)
        throw std::runtime_error("encodeTone cannot open the encoder kit");
    uint32_t next = 0;
    MP3ENC_Init(inst, &next);
    const std::vector<float> in = encodedAudio::toFloat(encodedAudio::tone(hz, rate, channels, seconds));
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    size_t pos = 0;
    while (pos < in.size())
    {
        uint32_t offered = static_cast<uint32_t>(std::min<size_t>(4096, in.size() - pos));
        const uint32_t before = offered;
        uint32_t produced = 0;
        if (MP3ENC_EncodeFrame(inst, in.data() + pos, &offered, &next, static_cast<uint32_t>(buf.size()),
                               buf.data(), &produced) != 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
        pos += before - offered;
        if (before == offered && produced == 0)
            break;
    }
    for (;;)
    {
        uint32_t zero = 0, produced = 0;
        if (MP3ENC_EncodeFrame(inst, nullptr, &zero, &next, static_cast<uint32_t>(buf.size()), buf.data(),
                               &produced) != 0 ||
            produced == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
    }
    MP3ENC_Close(inst);
    if (pos < in.size())
        throw std::runtime_error("encodeTone the encoder kit stopped early");
    return out;
}

// Seeded bytes without a single 0xFF, so no frame sync can hide in them.
inline std::vector<uint8_t> junk(size_t n, unsigned seed)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out)
    {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((x >> 24) % 255);
    }
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}

#endif
