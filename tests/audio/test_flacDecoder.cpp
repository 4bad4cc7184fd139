// The FLAC decoder on images built byte by byte: frames handed over one at a time and exactly,
// the header wait that ends with the run (no last-metadata flag), mid-stream faults, the
// decoder destroyed in the middle of a file or after its header alone (thread joined, file
// closed), the stop flag ending every wait, and the live steps refused.
#include "audio/flacDecoder.h"

#include "audio/decoderTestSupport.h"
#include "audio/flacImage.h"
#include "audio/oggDecoder.h"
#include "metadata/metadata.h"
#include "support/circularBuffer.h"
#include "support/thread.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

using namespace decodertest;
using flacimage::frame;
using flacimage::streamInfo;

namespace {

// Descriptors open in this process.
int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// An image of frames of 64 samples per channel (a ramp), STREAMINFO last unless told otherwise.
bytes rampImage(uint32_t channels, uint32_t frames, std::vector<int16_t>& all, bool lastFlag = true)
{
    bytes image = streamInfo(44100, channels, 16, uint64_t(frames) * 64, 64, lastFlag);
    const std::vector<int16_t> pcm = ramp(size_t(frames) * 64, channels);
    all = pcm;
    for (uint32_t f = 0; f < frames; ++f)
        image = flacimage::cat(image, frame(f, channels, std::vector<int16_t>(pcm.begin() + f * 64 * channels,
                                                                             pcm.begin() + (f + 1) * 64 * channels)));
    return image;
}

class flacDecoder : public decoderFileTest<decflac> {
protected:
    flacDecoder() : decoderFileTest("flac") {}
    void SetUp() override { collected().clear(); }
    void TearDown() override { setStopFlag(false); }
};

}  // namespace

TEST_F(flacDecoder, framesArriveOneAtATimeAndExactly)
{
    static const struct {
        uint32_t channels;
        uint32_t frames;
    } cases[] = {{1, 1}, {2, 5}, {1, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch");
        collected().clear();
        std::vector<int16_t> pcm;
        openedDecoder<decflac> f;
        openImage(f, rampImage(c.channels, c.frames, pcm));
        EXPECT_EQ(int64_t(c.frames) * 64, f.result.length);
        EXPECT_EQ(int(c.frames), decodeAll(*f.decoder));
        EXPECT_EQ(pcm, collectedSamples());
        ASSERT_EQ(size_t(c.frames), collected().size());
        for (const pcmBlock& b : collected()) {
            EXPECT_EQ(44100u, b.rate);
            EXPECT_EQ(c.channels, b.channels);
            EXPECT_EQ(64u * 2 * c.channels, b.byteCount);
        }
        EXPECT_FALSE(f.decoder->decodeStep());
    }
}

// Without the last-metadata flag the library never reports the end of the metadata; the
// header wait ends with the run instead of waiting for good.
TEST_F(flacDecoder, theHeaderWaitEndsWithTheRun)
{
    static const struct {
        const char* what;
        bytes image;
        const char* text;
    } cases[] = {
        {"padding, then the end", flacimage::cat(streamInfo(44100, 2, 16, 64, 64, false), flacimage::padding(8, false)),
         "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"only STREAMINFO", streamInfo(44100, 2, 16, 64, 64, false), "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"a frame where a block should be",
         flacimage::cat(streamInfo(44100, 2, 16, 64, 64, false), frame(0, 2, ramp(64, 2))),
         "FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openedDecoder<decflac> f;
        EXPECT_EQ(c.text, errorText([&] { openImage(f, c.image); }));
    }
}

TEST_F(flacDecoder, midStreamFaultsEndTheRunWithTheirText)
{
    const std::vector<int16_t> stereo = ramp(64, 2);
    const std::vector<int16_t> mono = ramp(64, 1);
    const std::vector<int16_t> big = ramp(128, 2);
    static const char* const kChannels = "FLAC mid stream channel changes not allowed.";
    static const char* const kTooBig = "writeCallback samples in flac block exceed max specified in streaminfo metadata";
    const struct {
        bytes second;
        const char* text;
    } cases[] = {
        {frame(1, 1, mono), kChannels},
        {frame(1, 2, big), kTooBig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        collected().clear();
        openedDecoder<decflac> f;
        openImage(f, flacimage::cat(flacimage::cat(streamInfo(44100, 2, 16, 128, 64, true), frame(0, 2, stereo)),
                                    c.second));
        EXPECT_EQ(c.text, errorText([&] { decodeAll(*f.decoder); }));
        EXPECT_EQ(stereo, collectedSamples());
    }
}

TEST_F(flacDecoder, destroyingItMidFileOrAfterTheHeaderJoinsAndClosesTheFile)
{
    std::vector<int16_t> pcm;
    const bytes image = rampImage(2, 50, pcm);
    for (int steps : {0, 1, 10}) {
        SCOPED_TRACE(steps);
        const int before = openDescriptors();
        {
            openedDecoder<decflac> f;
            openImage(f, image);
            for (int i = 0; i < steps; ++i) ASSERT_TRUE(f.decoder->decodeStep());
            EXPECT_GT(openDescriptors(), before);  // the file is open while it decodes
        }
        EXPECT_EQ(before, openDescriptors());
    }
    // A header read alone.
    const int before = openDescriptors();
    {
        const std::string path = m_dir.file("header.flac");
        writeFile(path, image);
        metadata tags;
        decflac d;
        const decoderOpenResult r = d.readHeader(filePtr(openFile(uniString::utf8(path), "rb")),
                                                 uniString::utf8(path), tags);
        EXPECT_EQ(50 * 64, r.length);
    }
    EXPECT_EQ(before, openDescriptors());
}

TEST_F(flacDecoder, theStopFlagEndsTheWaits)
{
    std::vector<int16_t> pcm;
    const bytes image = rampImage(2, 20, pcm);
    openedDecoder<decflac> f;
    openImage(f, image);
    ASSERT_TRUE(f.decoder->decodeStep());
    setStopFlag(true);
    // The frame already handed over may still come; then the steps end.
    int more = 0;
    while (f.decoder->decodeStep()) ASSERT_LT(++more, 2);

    // A header read while the program stops returns with cleared tags.
    openedDecoder<decflac> g;
    openImage(g, image);
    EXPECT_TRUE(m_tags.empty());
    EXPECT_FALSE(g.decoder->decodeStep());
}

TEST(flacOggLiveSteps, areRefusedWithTheirTexts)
{
    circularBuffer ring(1024);
    static const struct {
        liveSourceKind kind;
        const char* flac;
        const char* ogg;
    } cases[] = {
        {liveSourceKind::dj, "FLAC decoder cannot be used for a DJ source", "OGG decoder cannot be used for a DJ source"},
        {liveSourceKind::relay, "FLAC decoder cannot be used for a Vantor source",
         "OGG decoder cannot be used for a Vantor source"},
        {liveSourceKind::capture, "FLAC decoder cannot be used for a capture source",
         "OGG decoder cannot be used for a capture source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flac);
        const liveFeed feed{c.kind, ring, collect()};
        decflac flac;
        decogg ogg;
        EXPECT_EQ(c.flac, errorText([&] { flac.feedStep(feed); }));
        EXPECT_EQ(c.flac, errorText([&] { flac.finalizeStep(feed); }));
        EXPECT_EQ(c.ogg, errorText([&] { ogg.feedStep(feed); }));
        EXPECT_EQ(c.ogg, errorText([&] { ogg.finalizeStep(feed); }));
    }
}
