/*
 * Converts between the bits of an ADTS header and plain values. adtsHeaderAt tests the sync first,
 * then unpacks the fields and sets valid last, so an early return leaves it false. kRates ties the
 * two directions together: adtsRateIndex finds the index that writeAdtsHeader takes,
 * adtsSampleRate turns one back into a rate.
 */
#include "platform/adtsHeader.h"

namespace {

// By sampling-frequency index.
const std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

int adtsRateIndex(std::uint32_t rate) noexcept {
    for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
        if (kRates[i] == rate) return static_cast<int>(i);
    return -1;
}

std::uint32_t adtsSampleRate(unsigned index) noexcept {
    return index < sizeof kRates / sizeof kRates[0] ? kRates[index] : 0;
}

// The mask skips the ID bit (0x08) and the no-CRC bit (0x01), so second bytes F0, F1, F8 and F9
// pass, while FB gives F2 and fails.
bool adtsSync(const std::uint8_t* h) noexcept { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

adtsFrameInfo adtsHeaderAt(const std::uint8_t* h) noexcept {
    adtsFrameInfo info;
    if (!adtsSync(h)) return info;
    info.mpeg2 = (h[1] & 0x08) != 0;
    info.profile = h[2] >> 6;
    info.rateIndex = (h[2] >> 2) & 0x0F;
    info.channelConfig = ((h[2] & 0x01u) << 2) | (h[3] >> 6);
    // The 13-bit length spans three bytes as 2 + 8 + 3 bits: 371 is stored as 0, 46 and 3, and 46
    // * 8 + 3 gives 371 again.
    info.frameBytes = (static_cast<std::uint32_t>(h[3] & 0x03) << 11) | (static_cast<std::uint32_t>(h[4]) << 3) |
                      (static_cast<std::uint32_t>(h[5]) >> 5);
    info.sampleRate = adtsSampleRate(info.rateIndex);
    if (info.sampleRate == 0 || info.frameBytes < kAdtsHeaderBytes) return info;
    // The two low bits hold the block count minus one: 0 gives 1024 samples, 3 gives 4096.
    info.samples = 1024u * ((h[6] & 0x03u) + 1u);
    info.valid = true;
    return info;
}

bool adtsSameStream(const adtsFrameInfo& a, const adtsFrameInfo& b) noexcept {
    return a.mpeg2 == b.mpeg2 && a.profile == b.profile && a.rateIndex == b.rateIndex &&
           a.channelConfig == b.channelConfig;
}

void writeAdtsHeader(std::uint8_t* h, unsigned profile, unsigned rateIndex, unsigned channelConfig,
                     std::uint32_t length) noexcept {
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    h[2] = static_cast<std::uint8_t>(((profile & 3u) << 6) | ((rateIndex & 0x0Fu) << 2) | ((channelConfig >> 2) & 1u));
    h[3] = static_cast<std::uint8_t>(((channelConfig & 3u) << 6) | ((length >> 11) & 3u));
    h[4] = static_cast<std::uint8_t>((length >> 3) & 0xFFu);
    h[5] = static_cast<std::uint8_t>(((length & 7u) << 5) | 0x1Fu);
    h[6] = 0xFC;
}
