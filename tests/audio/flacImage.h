#pragma once
// FLAC images built byte by byte for the decoder's unit tests: a STREAMINFO block (its last
// flag optional), other metadata blocks, and frames of verbatim 16-bit subframes with their
// CRCs, so that a test can make streams the encoder would never write.

#include <cstdint>
#include <vector>

namespace flacimage {

typedef std::vector<uint8_t> bytes;

struct bitWriter {
    bytes out;
    int used = 0;  // bits used in the last byte
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used == 0) out.push_back(0);
            if ((value >> i) & 1) out.back() |= uint8_t(0x80 >> used);
            used = (used + 1) % 8;
        }
    }
};

inline uint8_t crc8(const bytes& b, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

inline uint16_t crc16(const bytes& b)
{
    uint16_t crc = 0;
    for (uint8_t byte : b) {
        crc ^= uint16_t(byte << 8);
        for (int k = 0; k < 8; ++k) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

inline bytes blockHeader(bool last, uint8_t type, uint32_t length)
{
    return {uint8_t((last ? 0x80 : 0) | type), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

// "fLaC" and the STREAMINFO block.
inline bytes streamInfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t totalSamples, uint32_t maxBlock,
                        bool last)
{
    bytes out = {'f', 'L', 'a', 'C'};
    const bytes h = blockHeader(last, 0, 34);
    out.insert(out.end(), h.begin(), h.end());
    bitWriter w;
    w.put(16, 16);
    w.put(maxBlock, 16);
    w.put(0, 24);
    w.put(0, 24);
    w.put(rate, 20);
    w.put(channels - 1, 3);
    w.put(bits - 1, 5);
    w.put(totalSamples, 36);
    for (int i = 0; i < 16; ++i) w.put(0, 8);  // no MD5: not checked
    out.insert(out.end(), w.out.begin(), w.out.end());
    return out;
}

inline bytes padding(uint32_t length, bool last)
{
    bytes out = blockHeader(last, 1, length);
    out.resize(out.size() + length, 0);
    return out;
}

// One frame (number < 128) of interleaved samples in verbatim subframes; the rate comes from
// STREAMINFO.
inline bytes frame(uint32_t number, uint32_t channels, const std::vector<int16_t>& interleaved)
{
    const uint32_t blockSize = uint32_t(interleaved.size() / channels);
    bitWriter w;
    w.put(0x3FFE, 14);
    w.put(0, 1);
    w.put(0, 1);  // fixed block size
    w.put(7, 4);  // block size - 1 in 16 bits after the header
    w.put(0, 4);  // rate from STREAMINFO
    w.put(channels - 1, 4);
    w.put(4, 3);  // 16 bits per sample
    w.put(0, 1);
    w.put(number, 8);
    w.put(blockSize - 1, 16);
    w.put(crc8(w.out, w.out.size()), 8);
    for (uint32_t c = 0; c < channels; ++c) {
        w.put(0x02, 8);  // verbatim, no wasted bits
        for (uint32_t i = 0; i < blockSize; ++i) w.put(uint16_t(interleaved[i * channels + c]), 16);
    }
    w.put(crc16(w.out), 16);
    return w.out;
}

inline bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace flacimage
