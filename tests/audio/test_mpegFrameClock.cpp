// The play time a stream of MPEG audio carries, read from its frames: frames
// of every layer and version, bytes that are not frames between them, and the
// same stream cut into pieces of any size.
#include "audio/mpegAudioHeader.h"
#include "audio/mpegFrameClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One frame: the header and zero bytes up to the frame's length.
std::vector<uint8_t> frameOf(std::vector<uint8_t> header)
{
    const audioFrameInfo info = parseMPEGAudioHeaderAt(header.data());
    EXPECT_TRUE(info.valid);
    header.resize(info.frameBytes, 0);
    return header;
}

struct frameCase {
    const char* name;
    std::vector<uint8_t> header;
    uint32_t frameBytes;
    uint32_t samples;
    uint32_t sampleRate;
};

const frameCase kFrames[] = {
    {"MPEG-1 Layer III 128k 44.1k", {0xFF, 0xFB, 0x90, 0x64}, 417, 1152, 44100},
    {"the same with padding", {0xFF, 0xFB, 0x92, 0x64}, 418, 1152, 44100},
    {"MPEG-1 Layer III 320k 48k", {0xFF, 0xFB, 0xE4, 0xC0}, 960, 1152, 48000},
    {"MPEG-1 Layer II 384k 32k", {0xFF, 0xFD, 0xE8, 0x00}, 1728, 1152, 32000},
    {"MPEG-1 Layer I 128k 48k", {0xFF, 0xFF, 0x44, 0x40}, 128, 384, 48000},
    {"MPEG-2 Layer III 64k 22.05k", {0xFF, 0xF3, 0x80, 0x64}, 208, 576, 22050},
    {"MPEG-2.5 Layer III 8k 8k", {0xFF, 0xE2, 0x18, 0x00}, 72, 576, 8000},
};

}  // namespace

TEST(mpegFrameClock, frameLengthsAndSamplesOfEveryLayer)
{
    for (const frameCase& c : kFrames) {
        SCOPED_TRACE(c.name);
        const audioFrameInfo info = parseMPEGAudioHeaderAt(c.header.data());
        ASSERT_TRUE(info.valid);
        EXPECT_EQ(c.frameBytes, info.frameBytes);
        EXPECT_EQ(c.samples, info.samples);
        EXPECT_EQ(c.sampleRate, info.sampleRate);
    }
}

TEST(mpegFrameClock, countsTheFramesWhateverTheyComeIn)
{
    // Every kind of frame ten times, with bytes between some of them that
    // are no frame (a stray sync pair among them).
    std::vector<uint8_t> stream;
    double expected = 0;
    const std::vector<uint8_t> junk = {0x00, 0xFF, 0xFB, 0xF0, 0x12, 0x34, 0x56};
    for (int round = 0; round < 10; ++round)
        for (const frameCase& c : kFrames) {
            const std::vector<uint8_t> f = frameOf(c.header);
            stream.insert(stream.end(), f.begin(), f.end());
            expected += static_cast<double>(c.samples) / c.sampleRate;
            if (round % 3 == 0) stream.insert(stream.end(), junk.begin(), junk.end());
        }
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE(piece);
        mpegFrameClock clock;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            clock.add(stream.data() + at, std::min(piece, stream.size() - at));
        EXPECT_NEAR(expected, clock.seconds(), 1e-9);
    }
}

TEST(mpegFrameClock, bytesThatAreNoFramesCarryNoTime)
{
    const std::string text(100000, 'x');
    mpegFrameClock clock;
    clock.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(0.0, clock.seconds());
    // A frame after them still counts from its first byte.
    const std::vector<uint8_t> f = frameOf({0xFF, 0xFB, 0x90, 0x64});
    clock.add(f.data(), f.size());
    clock.add(f.data(), 4);
    EXPECT_NEAR(2 * 1152.0 / 44100, clock.seconds(), 1e-9);
}
