// The play time a stream of MPEG audio carries, read from its frames: frames
// of every layer and version, bytes that are not frames between them, the
// same stream cut into pieces of any size, streams joined mid-frame at random
// points, and false headers (an ADTS-looking one before a real frame among them).
#include "audio/mpegAudioHeader.h"
#include "audio/mpegFrameClock.h"
#include "audio/mpegFrameSync.h"
#include "platform/adtsHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// One frame: the header and zero bytes up to the frame's length.
bytes frameOf(bytes header)
{
    const audioFrameInfo info = parseMPEGAudioHeaderAt(header.data());
    EXPECT_TRUE(info.valid);
    header.resize(info.frameBytes, 0);
    return header;
}

struct frameCase {
    const char* name;
    bytes header;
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

void addInPieces(mpegFrameClock& clock, const bytes& stream, std::size_t from, std::size_t piece)
{
    for (std::size_t at = from; at < stream.size(); at += piece)
        clock.add(stream.data() + at, std::min(piece, stream.size() - at));
}

// One AAC frame in an ADTS packet (7-byte header, no CRC) of the given length.
bytes adtsFrameOf(uint32_t length, unsigned rateIndex, unsigned blocks = 1)
{
    bytes f(length, 0);
    writeAdtsHeader(f.data(), 1, rateIndex, 2, length);
    f[6] = static_cast<uint8_t>(0xFC | (blocks - 1));
    return f;
}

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
    // Runs of five frames of every kind, with bytes between some runs that
    // are no frame (a stray sync pair among them), the stream ending on a
    // whole frame.
    bytes stream;
    double expected = 0;
    const bytes junk = {0x00, 0xFF, 0xFB, 0xF0, 0x12, 0x34, 0x56};
    for (int round = 0; round < 3; ++round)
        for (const frameCase& c : kFrames) {
            const bytes f = frameOf(c.header);
            for (int i = 0; i < 5; ++i) stream.insert(stream.end(), f.begin(), f.end());
            expected += 5.0 * c.samples / c.sampleRate;
            if (round % 2 == 0) stream.insert(stream.end(), junk.begin(), junk.end());
        }
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE(piece);
        mpegFrameClock clock;
        addInPieces(clock, stream, 0, piece);
        EXPECT_NEAR(expected, clock.seconds(), 1e-9);
    }
}

TEST(mpegFrameClock, bytesThatAreNoFramesCarryNoTime)
{
    const std::string text(100000, 'x');
    mpegFrameClock clock;
    clock.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(0.0, clock.seconds());
    EXPECT_EQ(text.size(), clock.looseBytes());
    // Frames after them count from the first one, once each is whole.
    const bytes f = frameOf({0xFF, 0xFB, 0x90, 0x64});
    clock.add(f.data(), f.size());
    clock.add(f.data(), f.size());
    clock.add(f.data(), 4);
    EXPECT_NEAR(2 * 1152.0 / 44100, clock.seconds(), 1e-9);
    EXPECT_EQ(2 * f.size(), clock.frameBytes());
}

// AAC in ADTS packets: 1024 samples per raw block at the packet's own rate,
// whatever its length.
TEST(mpegFrameClock, countsAdtsPacketsAndTheBytesOfFramesAndOfNoFrames)
{
    bytes stream;
    double expected = 0;
    std::uint64_t frameBytes = 0;
    // A sync pair whose rate index (15) starts no packet among them.
    const bytes junk = {0x00, 0xFF, 0xF1, 0xFC, 0x12};
    for (int i = 0; i < 60; ++i) {
        const unsigned rateIndex = i < 30 ? 3 : 4;  // 48, then 44.1 kHz
        const unsigned blocks = i % 5 == 0 ? 2 : 1;
        const bytes f = adtsFrameOf(200 + static_cast<uint32_t>(i), rateIndex, blocks);
        stream.insert(stream.end(), f.begin(), f.end());
        frameBytes += f.size();
        expected += 1024.0 * blocks / (rateIndex == 3 ? 48000 : 44100);
        // A frame alone between junk and another format could not be told from junk.
        if (i % 7 == 4) stream.insert(stream.end(), junk.begin(), junk.end());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{333}, stream.size()}) {
        SCOPED_TRACE(piece);
        mpegFrameClock clock;
        addInPieces(clock, stream, 0, piece);
        EXPECT_NEAR(expected, clock.seconds(), 1e-9);
        EXPECT_EQ(frameBytes, clock.frameBytes());
        EXPECT_EQ(stream.size() - frameBytes, clock.looseBytes());
    }
}

// A source that dropped bytes mid-frame: the clock looks for the next header
// instead of passing the new bytes over as the rest of the old frame.
TEST(mpegFrameClock, aRestartLooksForTheNextHeader)
{
    const bytes f = adtsFrameOf(280, 4);
    mpegFrameClock clock;
    clock.add(f.data(), f.size());  // one whole frame, in step
    clock.add(f.data(), 100);       // a frame cut after 100 bytes
    clock.restart();
    clock.add(f.data(), 3);  // a header cut after 3: bytes of no frame
    clock.restart();
    // The new stretch starts 30 bytes into another frame.
    bytes rest(f.begin() + 30, f.end());
    for (int i = 0; i < 20; ++i) rest.insert(rest.end(), f.begin(), f.end());
    clock.add(rest.data(), rest.size());
    EXPECT_NEAR(21 * 1024.0 / 44100, clock.seconds(), 1e-9);
    EXPECT_EQ(100u + 3u + 250u, clock.looseBytes());
}

namespace {

// A stream of frames with random payloads (audio data looks random: it holds
// false sync pairs and false headers), and where each frame starts.
struct randomStream {
    bytes data;
    std::vector<std::size_t> starts;
    std::vector<double> seconds;  // of each frame
};

enum class streamKind { cbr320, vbr, mpeg25, adts };

randomStream makeStream(streamKind kind, int frames, std::mt19937& random)
{
    randomStream s;
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < frames; ++i) {
        bytes f;
        double seconds = 0;
        if (kind == streamKind::adts) {
            const uint32_t length = std::uniform_int_distribution<uint32_t>(150, 700)(random);
            f.assign(length, 0);
            for (std::size_t k = kAdtsHeaderBytes; k < length; ++k) f[k] = static_cast<uint8_t>(byte(random));
            writeAdtsHeader(f.data(), 1, 4, 2, length);
            seconds = 1024.0 / 44100;
        } else {
            // MPEG-1 Layer III at 44.1 kHz (320k, or any rate for VBR); MPEG-2.5 at 8 kHz (8-64k).
            uint8_t b1 = 0xFB, b2 = 0xE0;
            if (kind == streamKind::vbr) b2 = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 14)(random) << 4);
            if (kind == streamKind::mpeg25) {
                b1 = 0xE3;
                b2 = static_cast<uint8_t>((std::uniform_int_distribution<int>(1, 8)(random) << 4) | 0x08);
            }
            b2 = static_cast<uint8_t>(b2 | (byte(random) & 0x02));  // padding now and then
            const bytes header = {0xFF, b1, b2, 0x44};
            const audioFrameInfo info = parseMPEGAudioHeaderAt(header.data());
            EXPECT_TRUE(info.valid);
            f.assign(info.frameBytes, 0);
            std::copy(header.begin(), header.end(), f.begin());
            for (std::size_t k = 4; k < f.size(); ++k) f[k] = static_cast<uint8_t>(byte(random));
            seconds = static_cast<double>(info.samples) / info.sampleRate;
        }
        s.starts.push_back(s.data.size());
        s.seconds.push_back(seconds);
        s.data.insert(s.data.end(), f.begin(), f.end());
    }
    return s;
}

}  // namespace

// What a relay or a reconnected sender sees: the stream joined at any byte.
// The frames that start after the cut are counted, give or take one (a false
// frame in the first frame's tail), whatever the pieces the rest comes in.
TEST(mpegFrameClock, aStreamJoinedAtRandomPointsCountsTheFramesAfterTheCut)
{
    static const struct {
        const char* name;
        streamKind kind;
    } kinds[] = {{"MP3 CBR 320k", streamKind::cbr320},
                 {"MP3 VBR", streamKind::vbr},
                 {"MPEG-2.5 8 kHz", streamKind::mpeg25},
                 {"AAC in ADTS", streamKind::adts}};
    std::mt19937 random(20240607);
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const randomStream s = makeStream(k.kind, 400, random);
        const double frameSeconds = *std::max_element(s.seconds.begin(), s.seconds.end());
        int off = 0;
        for (int cut = 0; cut < 150; ++cut) {
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.data.size() / 2)(random);
            double truth = 0;
            for (std::size_t i = 0; i < s.starts.size(); ++i)
                if (s.starts[i] >= at) truth += s.seconds[i];
            mpegFrameClock clock;
            addInPieces(clock, s.data, at, std::uniform_int_distribution<std::size_t>(1, 5000)(random));
            if (std::fabs(clock.seconds() - truth) > frameSeconds * 1.001) {
                ++off;
                ADD_FAILURE() << "cut at " << at << ": " << clock.seconds() << " s counted, " << truth << " s sent";
            }
        }
        EXPECT_EQ(0, off);
    }
}

// Bytes that look like an ADTS header just before a real frame: the frame is
// still found where it starts and none after it is missed.
TEST(mpegFrameClock, aFailedAdtsLookingHeaderBeforeARealFrameCostsNoFrame)
{
    std::mt19937 random(7);
    const randomStream mp3 = makeStream(streamKind::vbr, 60, random);
    double all = 0;
    for (double s : mp3.seconds) all += s;
    static const struct {
        const char* name;
        bytes prefix;
    } cases[] = {
        {"sync pair alone", {0xFF, 0xF1}},
        {"sync pair and one byte", {0xFF, 0xF1, 0x50}},
        {"sync pair and two bytes", {0xFF, 0xF9, 0x50, 0x80}},
        {"sync pair and three bytes", {0xFF, 0xF1, 0x3C, 0x80, 0x01}},
        // A well-formed ADTS header whose packet would swallow the first frames.
        {"a whole false ADTS header", {0xFF, 0xF1, 0x50, 0x80, 0x7F, 0xFF, 0xFC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = c.prefix;
        stream.insert(stream.end(), mp3.data.begin(), mp3.data.end());
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{6}, stream.size()}) {
            SCOPED_TRACE(piece);
            mpegFrameClock clock;
            addInPieces(clock, stream, 0, piece);
            EXPECT_NEAR(all, clock.seconds(), 1e-9);
            EXPECT_EQ(c.prefix.size(), clock.looseBytes());
        }
        // And the same between two frames of a stream in step.
        bytes inside(mp3.data.begin(), mp3.data.begin() + static_cast<std::ptrdiff_t>(mp3.starts[10]));
        inside.insert(inside.end(), c.prefix.begin(), c.prefix.end());
        inside.insert(inside.end(), mp3.data.begin() + static_cast<std::ptrdiff_t>(mp3.starts[10]), mp3.data.end());
        mpegFrameClock clock;
        addInPieces(clock, inside, 0, 3);
        EXPECT_NEAR(all, clock.seconds(), 1e-9);
    }
}

namespace {

struct frameCount final : mpegFrameSync::receiver {
    void frameFound(const mpegFrameSync::frame& f) override { frames.push_back(f.bytes); }
    void looseBytes(const uint8_t*, std::size_t n) override { loose += n; }
    std::vector<uint32_t> frames;
    std::size_t loose = 0;
};

}  // namespace

// A header whose frame would reach past the bytes held waits for more; when the stream ends
// instead, finish finds the frames behind it (a DJ's last frames, played out at its end).
TEST(mpegFrameSync, theEndOfAStreamReleasesTheFramesBehindAHeaderThatWaited)
{
    bytes stream = {0x12, 0x34};
    const bytes falseHeader = {0xFF, 0xFD, 0xE8, 0x00};  // Layer II 384k 32k: 1728 bytes
    stream.insert(stream.end(), falseHeader.begin(), falseHeader.end());
    stream.resize(stream.size() + 100, 0x55);
    const bytes f = frameOf({0xFF, 0xFB, 0x90, 0x64});  // 417 bytes
    for (int i = 0; i < 3; ++i) stream.insert(stream.end(), f.begin(), f.end());
    mpegFrameSync sync(true);
    frameCount count;
    sync.add(stream.data(), stream.size(), count);
    EXPECT_TRUE(count.frames.empty());
    EXPECT_EQ(2u, count.loose);
    sync.finish(count);
    EXPECT_EQ(std::vector<uint32_t>(3, 417), count.frames);
    EXPECT_EQ(stream.size() - 3 * 417, count.loose);
    EXPECT_EQ(0u, sync.held());
}
