// The WAV decoder on RIFF images built chunk by chunk: mono and stereo PCM passed as it is in
// blocks of whole frames, chunks before and after "data", the texts of the files it refuses,
// play time and length; the capture step over the capture ring and the capture chain.
#include "audio/wavDecoder.h"

#include "audio/decodedDataBuffer.h"
#include "audio/decoderFactory.h"
#include "audio/decoderTestSupport.h"
#include "audio/dspChains.h"
#include "audio/pcmTestSupport.h"
#include "common/logCapture.h"
#include "metadata/metadata.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace decodertest;
using uniString::utf8;

namespace {

// Runs the WAV decoder over files built in memory and over live capture data. The file tests
// assemble a RIFF image, open it, look at the length and play time that open reports, then decode
// to the end and compare the collected blocks with the samples put in. The capture tests write raw
// bytes into a ring, call the feed step, and read what comes out behind the gain chain as an
// encoder would. Two tests stand apart: one follows the file descriptor through the decoder's
// life, the other checks which live sources are refused.
typedef openedDecoder<decwav> openedWav;

// openImage throws what open throws.
class wavDecoderFiles : public decoderFileTest<decwav> {
protected:
    wavDecoderFiles() : decoderFileTest("wav") {}
    // Blocks are gathered in a list reached through collected(), not in a local of the test, so it
    // is emptied first. Tests with several cases empty it again for each one.
    void SetUp() override { collected().clear(); }
};

}  // namespace

TEST_F(wavDecoderFiles, monoAndStereoPassUnchangedInBlocksOfWholeFrames)
{
    struct entry {
        uint16_t channels;
        uint32_t rate;
        size_t frames;
    };
    // The first case splits as 4096 + 4096 + 1808 bytes. The one-block case is 1024 frames of 4
    // bytes, exactly 4096. With 0 frames, the empty closing block is the only one.
    static const entry cases[] = {
        {1, 22050, 5000},  // 10,000 bytes: two full blocks and a part
        {2, 44100, 3000},  // 12,000 bytes
        {2, 48000, 1024},  // exactly one block
        {1, 8000, 1},
        {2, 44100, 0},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.frames) + " frames");
        collected().clear();
        const std::vector<int16_t> pcm = ramp(c.frames, c.channels);
        openedWav f;
        openImage(f, riff(cat(chunk("fmt ", fmtBody(1, c.channels, c.rate, 16)), chunk("data", samplesToBytes(pcm)))));
        // The length open reports is in bytes of sample data, not in frames or samples: 5000 mono
        // frames give 10,000.
        EXPECT_EQ(int64_t(pcm.size() * 2), f.result.length);
        EXPECT_TRUE(m_tags.empty());
        decodeAll(*f.decoder);
        EXPECT_EQ(pcm, collectedSamples());
        // Stops the test here if nothing arrived, because back() below must not be called on an
        // empty list.
        ASSERT_FALSE(collected().empty());
        for (const pcmBlock& b : collected()) {
            EXPECT_EQ(c.rate, b.rate);
            EXPECT_EQ(c.channels, b.channels);
            EXPECT_LE(b.byteCount, 4096u);
            EXPECT_EQ(0u, b.byteCount % (2u * c.channels));
        }
        // The last step delivers an empty block and returns false.
        EXPECT_EQ(0u, collected().back().byteCount);
        // Stepping again after the end has to stay at the end and return false once more.
        EXPECT_FALSE(f.decoder->decodeStep());
    }
}

TEST_F(wavDecoderFiles, findsFmtAndDataAmongOtherChunks)
{
    const std::vector<int16_t> pcm = ramp(1500, 2);
    const bytes fmt = chunk("fmt ", fmtBody(1, 2, 44100, 16));
    const bytes data = chunk("data", samplesToBytes(pcm));
    const bytes list = chunk("LIST", cat(text("INFO"), chunk("ISFT", bytes{'t', 'o', 'o', 'l', 0, 0})));
    struct entry {
        const char* name;
        bytes chunks;
    };
    // With data before fmt, the decoder has to remember where the samples lie and return to them
    // once the format is known. In the odd-sized case, the next chunk begins right after 3 bytes,
    // so rounding the size up to 4 would miss its id by one byte. The longer fmt bodies are 16 + 2
    // and 16 + 24 bytes, and what follows the first 16 must not disturb the format.
    const entry cases[] = {
        {"LIST between fmt and data", cat(cat(fmt, list), data)},
        {"data before fmt", cat(data, fmt)},
        {"18-byte fmt with extension size", cat(chunk("fmt ", fmtBody(1, 2, 44100, 16, le16(0))), data)},
        {"40-byte fmt", cat(chunk("fmt ", fmtBody(1, 2, 44100, 16, bytes(24, 0x55))), data)},
        {"odd-sized chunk without pad byte", cat(cat(fmt, chunk("junk", bytes(3, 0xEE))), data)},
        {"chunks after data left unread", cat(cat(fmt, data), chunk("id3 ", bytes(200, 0xFF)))},
        {"unknown chunk first", cat(cat(chunk("bext", bytes(602, 0)), fmt), data)},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        collected().clear();
        openedWav f;
        openImage(f, riff(c.chunks));
        // The length is 1500 frames of 4 bytes, 6000, in each arrangement, so neighbouring chunks
        // add nothing to it.
        EXPECT_EQ(int64_t(pcm.size() * 2), f.result.length);
        decodeAll(*f.decoder);
        EXPECT_EQ(pcm, collectedSamples());
    }
}

TEST_F(wavDecoderFiles, refusesWithItsTexts)
{
    const bytes pcm = samplesToBytes(ramp(10, 2));
    const bytes data = chunk("data", pcm);
    struct entry {
        const char* name;
        bytes image;
        const char* text;
    };
    // The texts are compared exactly, capitals included: a file shorter than four bytes gives "Bad
    // WAV file", while four wrong bytes give "BAD WAV file". The floating point case has both a
    // foreign format and 32-bit samples, and its text shows that the format is judged before the
    // sample size. The extensible case is refused for its format number even though its samples
    // are 16 bits wide.
    const entry cases[] = {
        {"empty file", {}, "Bad WAV file. No RIFF chunk"},
        {"three bytes", text("RIF"), "Bad WAV file. No RIFF chunk"},
        {"big-endian RIFX", cat(text("RIFX"), bytes(40, 0)), "BAD WAV file. No RIFF chunk"},
        {"RIFF without size", text("RIFF\x01\x02"), "BAD WAV file. RIFF chunk has no size"},
        {"no WAVE", cat(text("RIFF"), cat(le32(4), text("AVI "))), "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"RIFF size then nothing", cat(text("RIFF"), le32(4)), "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"no chunks", riff({}), "BAD WAV File. Missing fmt or data chunk"},
        {"fmt but no data", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16))), "BAD WAV File. Missing fmt or data chunk"},
        {"data but no fmt", riff(data), "BAD WAV File. Missing fmt or data chunk"},
        {"chunk id without size", riff(cat(chunk("fmt ", fmtBody(1, 2, 44100, 16)), text("data\x10"))),
         "BAD WAV File. Chunk data is missing size"},
        {"floating point", riff(cat(chunk("fmt ", fmtBody(3, 2, 44100, 32)), data)),
         "BAD WAV File. Only raw PCM data is supported."},
        {"extensible", riff(cat(chunk("fmt ", fmtBody(0xFFFE, 2, 44100, 16, bytes(24, 0))), data)),
         "BAD WAV File. Only raw PCM data is supported."},
        {"8-bit", riff(cat(chunk("fmt ", fmtBody(1, 2, 44100, 8)), data)),
         "BAD WAV File. Only 16 bit samples are supported."},
        {"24-bit", riff(cat(chunk("fmt ", fmtBody(1, 2, 44100, 24)), data)),
         "BAD WAV File. Only 16 bit samples are supported."},
        {"three channels", riff(cat(chunk("fmt ", fmtBody(1, 3, 44100, 16)), data)),
         "BAD WAV File. Only 1 or 2 channels are supported."},
        {"no channels", riff(cat(chunk("fmt ", fmtBody(1, 0, 44100, 16)), data)),
         "BAD WAV File. Only 1 or 2 channels are supported."},
        {"six channels", riff(cat(chunk("fmt ", fmtBody(1, 6, 48000, 16)), data)),
         "BAD WAV File. Only 1 or 2 channels are supported."},
        {"fmt cut short", riff(chunk("fmt ", bytes{1, 0, 2, 0})), "BAD WAV File. Missing fmt or data chunk"},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        openedWav f;
        // The error is caught and returned as text, so one refused image does not end the loop and
        // the remaining cases still run.
        const std::string got = errorText([&] { openImage(f, c.image); });
        EXPECT_EQ(c.text, got);
    }
}

TEST_F(wavDecoderFiles, playTimeIsTheDataSizeOverTheByteRate)
{
    struct entry {
        uint16_t channels;
        uint32_t rate;
        uint32_t dataSize;  // declared; the file holds only a little of it
        double seconds;
    };
    // The first case has a byte rate of 44100 * 2 channels * 2 bytes = 176400, and 1764000 /
    // 176400 is 10 seconds. The last size does not fit a signed 32-bit integer, where it would
    // turn negative, so both length and play time need a wider or unsigned type.
    static const entry cases[] = {
        {2, 44100, 1764000, 10.0},
        {2, 44100, 100000, 100000.0 / 176400.0},  // not a whole number of seconds
        {1, 22050, 44100, 1.0},
        {1, 8000, 0xFFFFFFF0u, 4294967280.0 / 16000.0},  // a size near the 32-bit limit
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataSize));
        openedWav f;
        openImage(f, riff(cat(chunk("fmt ", fmtBody(1, c.channels, c.rate, 16)),
                              chunk("data", samplesToBytes(ramp(100, c.channels)), c.dataSize))));
        // Length and play time follow the declared size, although only 100 frames are present in
        // the file.
        EXPECT_EQ(int64_t(c.dataSize), f.result.length);
        EXPECT_DOUBLE_EQ(c.seconds, f.result.seconds);
        // A data size beyond the file ends at the end of the file.
        collected().clear();
        decodeAll(*f.decoder);
        EXPECT_EQ(ramp(100, c.channels), collectedSamples());
    }
}

TEST_F(wavDecoderFiles, noByteRateLeavesThePlayTimeAndWarns)
{
    // Installed before the file is opened, because the warning is logged during open and only
    // messages logged while the capture exists are kept.
    testLog::capture log;
    openedWav f;
    // The trailing 0 is the byte rate field of the header. Rate, channels and sample size would
    // still give 176400, so the missing play time shows that the field itself is used. The file
    // opens all the same, and its length of 400 bytes is still reported.
    openImage(f, riff(cat(chunk("fmt ", fmtBody(1, 2, 44100, 16, {}, 0)), chunk("data", bytes(400, 1)))));
    EXPECT_EQ(0.0, f.result.seconds);
    EXPECT_EQ(400, f.result.length);
    EXPECT_TRUE(log.contains("W [WAV DECODE] Could not calculate file length"));
}

TEST_F(wavDecoderFiles, aPartialLastFrameIsNotDelivered)
{
    struct entry {
        const char* name;
        uint16_t channels;
        size_t bytesInFile;
        int64_t declared;
        size_t delivered;
    };
    // In the stereo cases a frame is 4 bytes, so 4102 and 4103 bytes both hold 1025 whole frames,
    // 4100 bytes, and the 2 or 3 bytes left over are dropped. The last case declares 8192 bytes,
    // so there it is the end of the file that cuts the frame.
    static const entry cases[] = {
        {"odd data size, mono", 1, 4097, -1, 4096},
        {"data size not whole stereo frames", 2, 4102, -1, 4100},
        {"file cut inside a frame", 2, 4103, 8192, 4100},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        collected().clear();
        bytes body(c.bytesInFile);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 13);
        openedWav f;
        openImage(f, riff(cat(chunk("fmt ", fmtBody(1, c.channels, 44100, 16)), chunk("data", body, c.declared))));
        decodeAll(*f.decoder);
        size_t total = 0;
        for (const pcmBlock& b : collected()) {
            EXPECT_EQ(0u, b.byteCount % (2u * c.channels));
            total += b.byteCount;
        }
        EXPECT_EQ(c.delivered, total);
    }
}

// The decoder owns the file it is given: it is closed when the decoder goes,
// also after a header the decoder refused.
TEST(wavDecoder, theFileGoesWithTheDecoder)
{
    tempDir dir;
    const std::string good = dir.file("good.wav");
    const std::string bad = dir.file("bad.wav");
    writeFile(good, riff(cat(chunk("fmt ", fmtBody(1, 1, 8000, 16)), chunk("data", samplesToBytes(ramp(10, 1))))));
    writeFile(bad, text("not a wave"));
    for (const std::string& path : {good, bad}) {
        SCOPED_TRACE(path);
        filePtr file(openFile(utf8(path), "rb"));
        ASSERT_TRUE(file);
        // The descriptor number is noted now, because the file pointer is moved into the decoder
        // below and can no longer be asked.
        const int fd = fileno(file.get());
        std::unique_ptr<decwav> d(new decwav);
        metadata tags;
        const std::string error = errorText([&] { d->open(std::move(file), utf8(path), tags, collect()); });
        EXPECT_EQ(path == bad, error != "no error") << error;
        // fcntl fails with -1 on a closed descriptor. Here it must succeed for the bad file too: a
        // refused header leaves the file open until the decoder is destroyed.
        EXPECT_NE(-1, fcntl(fd, F_GETFD));
        d.reset();
        // Nothing may open a file between the reset and this check, or the freed number could be
        // given out again and look as if it had stayed open.
        EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    }
}

TEST(wavDecoder, liveSourcesOtherThanCaptureAreRefused)
{
    std::unique_ptr<abstractDecoder> d(decoderFactory().make(utf8("WAV")));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(dynamic_cast<decwav*>(d.get()), nullptr);
    // The ring stays empty, so the refusals below depend on the kind of source alone and not on
    // any data.
    circularBuffer ring(4096);
    const liveFeed dj{liveSourceKind::dj, ring, collect()};
    const liveFeed relay{liveSourceKind::relay, ring, collect()};
    const liveFeed capture{liveSourceKind::capture, ring, collect()};
    EXPECT_EQ("WAV decoder cannot be used for a DJ source", errorText([&] { d->feedStep(dj); }));
    EXPECT_EQ("WAV decoder cannot be used for a DJ source", errorText([&] { d->finalizeStep(dj); }));
    EXPECT_EQ("WAV decoder cannot be used for a Vantor source", errorText([&] { d->feedStep(relay); }));
    EXPECT_EQ("WAV decoder cannot be used for a Vantor source", errorText([&] { d->finalizeStep(relay); }));
    // Capture is the one kind accepted here, and its finalize step has nothing left to do, so it
    // returns false at once.
    EXPECT_FALSE(d->finalizeStep(capture));
}

namespace {

// The capture road as the program builds it: the capture ring, the gain chains and a
// distribution buffer with one encoder in the capture format and cross-fading off, so the
// encoder gets exactly what the chain delivered.
class wavCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Rate and channel count must agree with the encoder registered below. If they drifted
        // apart, the audio would need converting and the sample by sample comparisons would no
        // longer hold.
        pcmtest::loadOptions("capturesamplerate=22050\ncapturechannels=2\ncapturereplaygain=0");
        m_buffer.registerEncoder(pcmtest::fakeEncoder(1), 22050, 2);
        m_chains.addGainStages();
    }
    // The encoder is taken out while the buffer still exists, and the options are put back because
    // they are global and would reach later tests.
    void TearDown() override
    {
        m_buffer.unregisterEncoder(pcmtest::fakeEncoder(1));
        pcmtest::resetOptions();
    }
    std::vector<int16_t> delivered()
    {
        // The count is in bytes, hence n / 2 samples. They are copied out before being reported as
        // consumed, after which the pointer must not be relied on. Consuming them makes each call
        // return only what arrived since the last one.
        const uint32_t n = m_buffer.encoderDataAvailable(pcmtest::fakeEncoder(1));
        const int16_t* p = m_buffer.encoderDataPtr(pcmtest::fakeEncoder(1));
        std::vector<int16_t> out(p, p + n / 2);
        m_buffer.encoderDataConsumed(pcmtest::fakeEncoder(1), n);
        return out;
    }

    circularBuffer m_ring{audioFifoBytes};
    // The capture ring into the capture chain, as the decode thread feeds the decoder.
    int captureStep() { return static_cast<int>(m_decoder.feedStep(liveFeed{liveSourceKind::capture, m_ring, m_sink})); }

    // The order of these members matters: the chains are built on the buffer and the sink on the
    // chains. Members are built in the order declared and destroyed in reverse, so each one
    // outlives what refers to it.
    decodedDataBuffer m_buffer;
    dspChains m_chains{m_buffer};
    chainSink m_sink{m_chains, gainChain::capture};
    decwav m_decoder;
};

}  // namespace

TEST_F(wavCapture, takesWholeFramesOfTheRingThroughTheCaptureChain)
{
    const std::vector<int16_t> pcm = ramp(2500, 2);  // 10,000 bytes
    const bytes raw = samplesToBytes(pcm);
    // Written with a partial frame at the end, which must wait for the rest of its frame.
    ASSERT_EQ(9999u, m_ring.write(raw.data(), 9999));
    std::vector<int16_t> got;
    std::vector<int> sizes;
    for (int i = 0; i < 3; ++i) {
        sizes.push_back(captureStep());
        const std::vector<int16_t> d = delivered();
        got.insert(got.end(), d.begin(), d.end());
    }
    // 9999 bytes hold 2499 whole frames, 9996 bytes. Two full steps take 8192 of them and the
    // third takes the remaining 1804, which leaves 3 bytes in the ring.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1804}), sizes);
    EXPECT_EQ(3u, m_ring.fill());
    ASSERT_EQ(1u, m_ring.write(raw.data() + 9999, 1));
    // The late byte completes the frame: 3 + 1 gives one stereo frame of 4 bytes.
    EXPECT_EQ(4, captureStep());
    const std::vector<int16_t> last = delivered();
    got.insert(got.end(), last.begin(), last.end());
    EXPECT_EQ(pcm, got);
}

TEST_F(wavCapture, appliesTheCaptureGain)
{
    // This gain is a factor just under one half, and results are cut toward zero: 1000 becomes
    // 499.99... and then 499, and -32768 becomes -16383 rather than -16384.
    m_chains.captureReplayGain(-6.0206);
    const std::vector<int16_t> pcm = {1000, -1000, 32767, -32768};
    const bytes raw = samplesToBytes(pcm);
    m_ring.write(raw.data(), static_cast<unsigned>(raw.size()));
    captureStep();
    EXPECT_EQ((std::vector<int16_t>{499, -499, 16383, -16383}), delivered());
}

TEST_F(wavCapture, anEmptyRingWaitsAndHandsOnAnEmptyBlock)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, captureStep());
    // With nothing to read, the step waits about 10 ms before returning 0, which keeps a loop
    // around it from spinning. Only a lower bound is checked, since a busy machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    EXPECT_TRUE(delivered().empty());
}
