#pragma once
// AAC streams made in-process with our AAC encoder kit, for tests that must not depend on
// external tools: a tone of a given length at a given format, as ADTS packets.

#include "platform/aacEncoderKit.h"
#include "platform/encodedAudio.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace aacStream {

// AAC-LC packets of a tone (amplitude -6 dBFS) of `seconds` at rate and channels.
inline std::vector<uint8_t> encodeTone(double hz, int rate, int channels, double seconds, int bitRate)
{
    const uint32_t settings[MPEG4ENC_SETTINGS_WORDS] = {
        2, static_cast<uint32_t>(bitRate), 0, 2, static_cast<uint32_t>(channels), static_cast<uint32_t>(rate),
        2, 0, 1024, 0};
    MPEG4ENC_Instance* h = nullptr;
    uint32_t frameLength = 0;
    if (MPEG4ENC_Create(&h, settings) != 0 || MPEG4ENC_Open(&h, &frameLength) != 0) {
        MPEG4ENC_Close(&h);
        throw std::runtime_error("encodeTone cannot open the AAC encoder kit");
    }
    const std::vector<float> in = encodedAudio::toFloat(encodedAudio::tone(hz, rate, channels, seconds));
    std::vector<uint8_t> out, buf(65536);
    for (size_t pos = 0;;) {
        const uint32_t n = pos < in.size() ? static_cast<uint32_t>(std::min<size_t>(frameLength, in.size() - pos)) : 0;
        uint32_t taken = 0, produced = 0, held = 0;
        if (MPEG4ENC_Encode(h, n ? in.data() + pos : nullptr, n, &taken, &frameLength, buf.data(),
                            static_cast<uint32_t>(buf.size()), &produced, &held) != 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
        pos += taken;
        if (n == 0 && produced == 0) break;
    }
    MPEG4ENC_Close(&h);
    return out;
}

}  // namespace aacStream
