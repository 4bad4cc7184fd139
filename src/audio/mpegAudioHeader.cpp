/*
 * Decodes the four header bytes of an MPEG audio frame into its rates, channel count, length and
 * sample count. parseMPEGAudioHeader searches a block for the sync pattern and hands the spot to
 * parseMPEGAudioHeaderAt, which splits the fields with headerBitReader, refuses unusable values
 * and then consults the tables. Nothing is kept between calls, and a refusal shows as a result
 * whose valid flag is unset.
 */
#include "audio/mpegAudioHeader.h"

#include <stdexcept>

namespace {

// kbit/s by bit-rate index; indexes 0 (free format) and 15 are refused before the lookup.
const uint16_t BITRATE_MPEG1[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // Layer III
};
// MPEG-2 and MPEG 2.5 share the lower-sampling-frequency table.
const uint16_t BITRATE_LSF[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // Layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // Layer III
};
// The lower versions divide these by 2 or 4: 44100 becomes 22050 for MPEG-2 and 11025 for MPEG
// 2.5.
const uint32_t SAMPLERATE_MPEG1[3] = {44100, 48000, 32000};

enum version { mpeg1, mpeg2, mpeg25 };

}  // namespace

void headerBitReader::nextByte()
{
    // The check precedes the read, so running out of bytes throws instead of reading past the
    // array.
    if (m_bytesLeft == 0) throw std::runtime_error("Inadequate header bits");
    m_current = *m_next++;
    --m_bytesLeft;
    m_bitsLeft = 8;
}

void headerBitReader::readBits(unsigned count, uint8_t& out)
{
    uint16_t wide = 0;
    readBits(count, wide);
    out = static_cast<uint8_t>(wide);
}

// Each bit leaves the top of m_current and enters the bottom of out, so the first one read ends up
// highest. Unused bits wait for the next call, which lets fields cross bytes: from FF FB, 11 bits
// give 2047, and the remaining 11011 then yields version bits 1 and 1, layer bits 01 and
// protection 1.
void headerBitReader::readBits(unsigned count, uint16_t& out)
{
    out = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (m_bitsLeft == 0) nextByte();
        out = static_cast<uint16_t>((out << 1) | (m_current >> 7));
        m_current = static_cast<uint8_t>(m_current << 1);
        --m_bitsLeft;
    }
}

audioFrameInfo parseMPEGAudioHeader(const uint8_t* data, uint32_t length) noexcept
{
    audioFrameInfo info;
    if (!data) return info;
    const uint8_t* p = data;
    uint32_t n = length;
    if (n >= 2) {
        // n counts the bytes from p on. The search gives up at one byte, because the test needs
        // p[1] too.
        while (!(p[0] == 0xFF && (p[1] & 0xE0) == 0xE0)) {
            ++p;
            if (--n == 1) return info;
        }
    }
    if (n < 4) return info;
    return parseMPEGAudioHeaderAt(p);
}

// The caller must guarantee four readable bytes at p; there is no length to check here.
audioFrameInfo parseMPEGAudioHeaderAt(const uint8_t* p) noexcept
{
    audioFrameInfo info;
    uint16_t sync = 0;
    uint8_t versionA = 0, versionB = 0, layerBits = 0, protection = 0, bitRateIndex = 0, sampleRateIndex = 0,
            padding = 0, privateBit = 0, channelMode = 0, modeExtension = 0, copyright = 0, original = 0,
            emphasis = 0;
    try {
        headerBitReader bits(p, 4);
        bits.readBits(11, sync);
        bits.readBits(1, versionA);
        bits.readBits(1, versionB);
        bits.readBits(2, layerBits);
        bits.readBits(1, protection);
        bits.readBits(4, bitRateIndex);
        bits.readBits(2, sampleRateIndex);
        bits.readBits(1, padding);
        bits.readBits(1, privateBit);
        bits.readBits(2, channelMode);
        bits.readBits(2, modeExtension);
        bits.readBits(1, copyright);
        bits.readBits(1, original);
        bits.readBits(2, emphasis);
    } catch (const std::exception&) {
        return info;  // cannot happen with 4 bytes, but this function never throws
    }

    // These refusals also keep the table lookups below in range: layer 1 to 3, bit-rate index 1 to
    // 14, sample-rate index 0 to 2.
    if (sync != 2047 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || sampleRateIndex == 3)
        return info;
    const unsigned layer = 4u - layerBits;  // 1, 2 or 3
    version v;
    // Version bits 11 mean MPEG-1 and 10 MPEG-2. The pair 00 is taken as MPEG 2.5 only for Layer
    // III up to index 8, which is 64 kbit/s; 01 is refused.
    if (versionA == 1)
        v = versionB == 1 ? mpeg1 : mpeg2;
    else if (versionB == 0 && layer == 3 && bitRateIndex <= 8)
        v = mpeg25;
    else
        return info;

    const uint16_t kbps = v == mpeg1 ? BITRATE_MPEG1[layer - 1][bitRateIndex] : BITRATE_LSF[layer - 1][bitRateIndex];
    const uint32_t divisor = v == mpeg1 ? 1 : v == mpeg2 ? 2 : 4;
    info.valid = true;
    info.channels = channelMode == 3 ? 1 : 2;
    info.bitRate = kbps * 1000u;
    info.sampleRate = SAMPLERATE_MPEG1[sampleRateIndex] / divisor;
    // Layer I counts in 4-byte slots; Layer III of MPEG-2 and 2.5 has half the samples.
    if (layer == 1) {
        info.samples = 384;
        // Padding is one whole slot, so it is added before the multiplication by 4. At 384 kbit/s
        // and 44100 Hz the division gives 104 slots: 416 bytes, or 420 padded.
        info.frameBytes = (12u * info.bitRate / info.sampleRate + padding) * 4u;
    } else if (layer == 3 && v != mpeg1) {
        info.samples = 576;
        info.frameBytes = 72u * info.bitRate / info.sampleRate + padding;
    } else {
        info.samples = 1152;
        // 144 is 1152 samples / 8 bits. At 128 kbit/s and 44100 Hz the division rounds down to 417
        // bytes, or 418 with padding.
        info.frameBytes = 144u * info.bitRate / info.sampleRate + padding;
    }
    return info;
}
