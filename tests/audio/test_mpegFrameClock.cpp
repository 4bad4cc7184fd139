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

namespace {

// One AAC frame in an ADTS packet (7-byte header, no CRC) of the given length.
std::vector<uint8_t> adtsFrameOf(uint32_t length, unsigned rateIndex, unsigned blocks = 1)
{
    std::vector<uint8_t> f(length, 0);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = static_cast<uint8_t>((1u << 6) | (rateIndex << 2));
    f[3] = static_cast<uint8_t>((2u << 6) | ((length >> 11) & 0x03));
    f[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    f[5] = static_cast<uint8_t>(((length & 0x07) << 5) | 0x1F);
    f[6] = static_cast<uint8_t>(0xFC | (blocks - 1));
    return f;
}

}  // namespace

// AAC in ADTS packets: 1024 samples per raw block at the packet's own rate,
// whatever its length.
TEST(mpegFrameClock, countsAdtsPacketsAndTheBytesOfFramesAndOfNoFrames)
{
    std::vector<uint8_t> stream;
    double expected = 0;
    std::uint64_t frameBytes = 0;
    // A sync pair whose rate index (15) starts no packet among them.
    const std::vector<uint8_t> junk = {0x00, 0xFF, 0xF1, 0xFC, 0x12};
    for (int i = 0; i < 60; ++i) {
        const unsigned rateIndex = i % 3 == 0 ? 3 : 4;  // 48 and 44.1 kHz
        const unsigned blocks = i % 5 == 0 ? 2 : 1;
        const std::vector<uint8_t> f = adtsFrameOf(200 + static_cast<uint32_t>(i), rateIndex, blocks);
        stream.insert(stream.end(), f.begin(), f.end());
        frameBytes += f.size();
        expected += 1024.0 * blocks / (rateIndex == 3 ? 48000 : 44100);
        if (i % 7 == 0) stream.insert(stream.end(), junk.begin(), junk.end());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{333}, stream.size()}) {
        SCOPED_TRACE(piece);
        mpegFrameClock clock;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            clock.add(stream.data() + at, std::min(piece, stream.size() - at));
        EXPECT_NEAR(expected, clock.seconds(), 1e-9);
        EXPECT_EQ(frameBytes, clock.frameBytes());
        EXPECT_EQ(stream.size() - frameBytes, clock.looseBytes());
    }
}

// A source that dropped bytes mid-frame: the clock looks for the next header
// instead of passing the new bytes over as the rest of the old frame.
TEST(mpegFrameClock, aRestartLooksForTheNextHeader)
{
    const std::vector<uint8_t> f = adtsFrameOf(280, 4);
    mpegFrameClock clock;
    clock.add(f.data(), 100);  // a frame cut after 100 bytes
    clock.restart();
    clock.add(f.data(), 3);    // a header cut after 3: bytes of no frame
    clock.restart();
    // The new stretch starts 30 bytes into another frame.
    std::vector<uint8_t> rest(f.begin() + 30, f.end());
    for (int i = 0; i < 20; ++i) rest.insert(rest.end(), f.begin(), f.end());
    clock.add(rest.data(), rest.size());
    EXPECT_NEAR(21 * 1024.0 / 44100, clock.seconds(), 1e-9);
    EXPECT_EQ(3u + 250u, clock.looseBytes());
}
