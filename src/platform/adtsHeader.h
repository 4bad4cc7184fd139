#pragma once
// The 7-byte ADTS header in front of every AAC packet that our AAC encoder kit writes and
// that the frame clock and the live MPEG decoder's frame sync read. One table of the sampling
// frequencies for both. No state, no library: any thread.

#include <cstddef>
#include <cstdint>

const std::size_t kAdtsHeaderBytes = 7;  // without the CRC that a header may announce

// The sampling-frequency index of rate, -1 for a rate ADTS cannot name.
int adtsRateIndex(std::uint32_t rate) noexcept;
// The rate of an index, 0 for an index that names none (13 to 15).
std::uint32_t adtsSampleRate(unsigned index) noexcept;

// 12 sync bits and the layer field 00 (which an MPEG audio frame header never has) in the
// first two bytes.
bool adtsSync(const std::uint8_t* h) noexcept;

struct adtsFrameInfo {
    bool valid = false;         // the other fields mean something only when set
    std::uint32_t frameBytes = 0;  // the whole packet, header included
    std::uint32_t samples = 0;     // per channel: 1024 per raw data block
    std::uint32_t sampleRate = 0;
    unsigned rateIndex = 0;
    unsigned profile = 0;          // object type minus one (1: AAC-LC)
    unsigned channelConfig = 0;
    bool mpeg2 = false;            // the ID bit: MPEG-2 rather than MPEG-4
};

// The header in the 7 bytes at h: valid when it has the sync, a rate index that names a rate
// and a length that holds at least the header. Never throws.
adtsFrameInfo adtsHeaderAt(const std::uint8_t* h) noexcept;
// Whether b may follow a in one stream: the header fields that stay fixed do (ID, profile,
// rate and channel configuration).
bool adtsSameStream(const adtsFrameInfo& a, const adtsFrameInfo& b) noexcept;

// Writes the header of an MPEG-4 packet of length bytes (header included, below 8192), no
// CRC, one raw data block, buffer fullness 0x7FF (variable rate).
void writeAdtsHeader(std::uint8_t* h, unsigned profile, unsigned rateIndex, unsigned channelConfig,
                     std::uint32_t length) noexcept;
