// The MPEG audio frame header reader: a table of valid and invalid headers of every version and
// layer, the sync search, and the bit reader under it.
#include "audio/mpegAudioHeader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks how an MPEG audio frame header is found in raw bytes and decoded. A table of byte
// sequences goes through parseMPEGAudioHeader, whose result is either marked invalid or carries
// bit rate, sample rate and channel count. The other tests pin down that the parser respects the
// length it is given, and that headerBitReader takes bits in order and throws when they run out.
// The tests share no state.
struct headerCase {
    const char* name;
    // May start with bytes that belong to no header, and may be empty.
    std::vector<uint8_t> bytes;
    bool valid;
    // This and the two fields below are compared for valid rows only; invalid rows carry zeros as
    // filler.
    uint32_t bitRate;
    uint32_t sampleRate;
    uint32_t channels;
};

}  // namespace

TEST(mpegAudioHeader, tableOfHeaders)
{
    // In the third header byte the upper four bits are the bit-rate index and the next two the
    // sample-rate index: 0x90 gives 9 and 0, while 0xF0 gives the refused index 15 and 0x9C the
    // refused sample-rate index 3. In the fourth byte the top two bits set, as in 0xC0, mean mono;
    // other values count as two channels.
    static const headerCase cases[] = {
        // MPEG-1
        {"MPEG-1 Layer III 128k 44.1k stereo", {0xFF, 0xFB, 0x90, 0x64}, true, 128000, 44100, 2},
        {"MPEG-1 Layer III 320k 48k mono", {0xFF, 0xFB, 0xE4, 0xC0}, true, 320000, 48000, 1},
        {"MPEG-1 Layer III 32k 32k dual channel", {0xFF, 0xFA, 0x18, 0x80}, true, 32000, 32000, 2},
        {"MPEG-1 Layer II 384k 32k", {0xFF, 0xFD, 0xE8, 0x00}, true, 384000, 32000, 2},
        {"MPEG-1 Layer I 128k 48k", {0xFF, 0xFF, 0x44, 0x40}, true, 128000, 48000, 2},
        {"MPEG-1 Layer I 448k 44.1k mono", {0xFF, 0xFE, 0xE0, 0xC0}, true, 448000, 44100, 1},
        // MPEG-2
        {"MPEG-2 Layer III 64k 22.05k", {0xFF, 0xF3, 0x80, 0x64}, true, 64000, 22050, 2},
        {"MPEG-2 Layer III 160k 24k mono", {0xFF, 0xF3, 0xE4, 0xC4}, true, 160000, 24000, 1},
        {"MPEG-2 Layer II 8k 16k", {0xFF, 0xF5, 0x18, 0x00}, true, 8000, 16000, 2},
        {"MPEG-2 Layer I 144k 24k", {0xFF, 0xF7, 0x94, 0x00}, true, 144000, 24000, 2},
        {"MPEG-2 Layer I 256k 22.05k", {0xFF, 0xF6, 0xE0, 0x00}, true, 256000, 22050, 2},
        // MPEG 2.5: Layer III only, bit-rate index at most 8
        {"MPEG-2.5 Layer III 64k 11.025k mono", {0xFF, 0xE3, 0x80, 0xC0}, true, 64000, 11025, 1},
        {"MPEG-2.5 Layer III 8k 8k", {0xFF, 0xE2, 0x18, 0x00}, true, 8000, 8000, 2},
        {"MPEG-2.5 Layer III 32k 12k", {0xFF, 0xE3, 0x44, 0x40}, true, 32000, 12000, 2},
        {"MPEG-2.5 Layer III index 9", {0xFF, 0xE3, 0x90, 0x00}, false, 0, 0, 0},
        {"MPEG-2.5 Layer II", {0xFF, 0xE5, 0x80, 0x00}, false, 0, 0, 0},
        {"MPEG-2.5 Layer I", {0xFF, 0xE7, 0x40, 0x00}, false, 0, 0, 0},
        {"reserved version (A 0, B 1)", {0xFF, 0xEB, 0x90, 0x64}, false, 0, 0, 0},
        // Malformed fields
        {"layer bits 0", {0xFF, 0xF9, 0x90, 0x64}, false, 0, 0, 0},
        {"free format (index 0)", {0xFF, 0xFB, 0x00, 0x64}, false, 0, 0, 0},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x64}, false, 0, 0, 0},
        {"sample-rate index 3", {0xFF, 0xFB, 0x9C, 0x64}, false, 0, 0, 0},
        {"MPEG-2 free format", {0xFF, 0xF3, 0x04, 0x00}, false, 0, 0, 0},
        // The sync search
        {"bytes before the sync", {0x00, 0x49, 0xFF, 0x12, 0xFF, 0xFB, 0x90, 0x64}, true, 128000, 44100, 2},
        {"only sync is the last pair", {0x00, 0x00, 0x00, 0xFF, 0xFB}, false, 0, 0, 0},
        {"sync with 3 bytes after it", {0x00, 0xFF, 0xFB, 0x90}, false, 0, 0, 0},
        {"no sync", {0xFF, 0x1F, 0xFE, 0xDF, 0x00, 0xFF}, false, 0, 0, 0},
        {"first sync bad, second good", {0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xFB, 0x90, 0x64}, false, 0, 0, 0},
        {"0xFF 0xFF starts a Layer I header", {0xFF, 0xFF, 0xFF, 0xFB, 0x90, 0x64}, false, 0, 0, 0},
        {"one byte", {0xFF}, false, 0, 0, 0},
        {"nothing", {}, false, 0, 0, 0},
    };
    for (const headerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first sync pair found decides the result: if its header is bad the search does not
        // go on, even when a good header follows. So 0xFF 0xFF 0xFF 0xFB is read from its first
        // byte, where the third byte gives bit-rate index 15, and is refused.
        const audioFrameInfo info = parseMPEGAudioHeader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(c.valid, info.valid);
        if (!c.valid) continue;
        EXPECT_EQ(c.bitRate, info.bitRate);
        EXPECT_EQ(c.sampleRate, info.sampleRate);
        EXPECT_EQ(c.channels, info.channels);
    }
}

TEST(mpegAudioHeader, readsOnlyTheLengthGiven)
{
    // One stray byte and then a whole header, so the header ends exactly at length 5.
    const uint8_t bytes[] = {0x00, 0xFF, 0xFB, 0x90, 0x64};
    EXPECT_TRUE(parseMPEGAudioHeader(bytes, 5).valid);
    EXPECT_FALSE(parseMPEGAudioHeader(bytes, 4).valid);  // the header's last byte is past the end
    // Two bytes hold just the first half of the sync pair.
    EXPECT_FALSE(parseMPEGAudioHeader(bytes, 2).valid);
    EXPECT_FALSE(parseMPEGAudioHeader(bytes, 0).valid);
    // With length 0 the pointer must not be read, so null is accepted and gives an invalid result.
    EXPECT_FALSE(parseMPEGAudioHeader(nullptr, 0).valid);
}

TEST(mpegAudioHeader, bitReaderTakesBitsAcrossBytesAndRefusesToRunOut)
{
    const uint8_t bytes[] = {0xA5, 0x3C};  // 1010 0101 0011 1100
    headerBitReader r(bytes, 2);
    uint8_t a = 0, b = 0;
    uint16_t c = 0;
    r.readBits(3, a);
    // Crosses the byte boundary: the last five bits of 0xA5 (00101) and then the first two of 0x3C
    // (00).
    r.readBits(7, c);
    // Takes the last 6 of the 16 bits. The value equals the whole byte 0x3C because the two bits
    // already taken from it were zeros.
    r.readBits(6, b);
    EXPECT_EQ(0x5u, a);    // 101
    EXPECT_EQ(0x14u, c);   // 0010100
    EXPECT_EQ(0x3Cu, b);   // 111100
    try {
        // The 17th bit of a 16-bit buffer: the reader must throw and not return a value made up
        // from fewer bits.
        r.readBits(1, a);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Inadequate header bits", e.what());
    }
    // A fresh reader, since the first has used up its bits. One call can fill all 16 bits of the
    // target, the first byte ending up in the high half.
    headerBitReader wide(bytes, 2);
    wide.readBits(16, c);
    EXPECT_EQ(0xA53Cu, c);
}
