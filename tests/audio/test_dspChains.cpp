// Gain chains: the dB-to-factor rule with truncation and clamping, replay
// gain deciding the playlist and converter gains, DJ and capture gains, the
// untouched pass of an inactive chain, the work-buffer pool, and gain changes
// waiting for the block in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/decodedDataBuffer.h"
#include "audio/dspChains.h"
#include "audio/pcmTestSupport.h"
#include "common/logCapture.h"
#include "metadata/metadata.h"

using pcmtest::fakeEncoder;

namespace {

// Interleaved 16-bit samples. The chain and gain calls take their length in bytes, so a block of
// these is passed as twice its size().
typedef std::vector<std::int16_t> samples;

// Gives the message of a thrown std::exception, or "no error" when the call returns, so one string
// comparison covers both that it threw and what it said. Anything else thrown passes through.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Runs the chains into a real distribution buffer with one encoder in the
// program's own format and cross-fading off, so what the encoder gets is
// exactly what the chain delivered.
class gainChains : public ::testing::Test {
protected:
    void SetUp() override {
        pcmtest::resetOptions();
        // Rate and channel count match the 44100 Hz stereo blocks the tests send, so no conversion
        // changes the samples behind the chain.
        buffer.registerEncoder(fakeEncoder(0), 44100, 2);
        g_decodedDataBuffer = &buffer;
        chains.addGainStages();
    }
    void TearDown() override {
        // The global points at a member of this fixture, so it is cleared before the fixture is
        // destroyed.
        g_decodedDataBuffer = nullptr;
        pcmtest::resetOptions();
    }
    // Takes everything the encoder has waiting. The count is in bytes, hence n / 2 samples. The
    // data is copied out first and then marked consumed, so the next call returns just what was
    // sent after this one.
    samples delivered() {
        const std::uint32_t n = buffer.encoderDataAvailable(fakeEncoder(0));
        const std::int16_t* p = buffer.encoderDataPtr(fakeEncoder(0));
        samples out(p, p + n / 2);
        buffer.encoderDataConsumed(fakeEncoder(0), n);
        return out;
    }
    // The converter chain's output and whether it was the caller's own block.
    samples converted(const samples& in, bool* copied) {
        samples out;
        chains.processConverter(44100, 2, in.data(), static_cast<std::uint32_t>(in.size() * 2),
                                [&](std::uint32_t, std::uint32_t, const std::int16_t* data, std::uint32_t bytes) {
                                    *copied = data != in.data();
                                    out.assign(data, data + bytes / 2);
                                });
        return out;
    }

    decodedDataBuffer buffer;
    dspChains chains;
};

// Two stereo frames, 8 bytes. Both signs show which way rounding goes, and -32768 clips under any
// real boost.
const samples probe = {1000, -1000, 10000, -32768};

// The expected result of a gain on the probe, worked out apart from dsp_gain. The clamp comes
// before the cast because converting an out-of-range double to int16 is undefined; the cast itself
// cuts towards zero.
samples scaled(double factor) {
    samples out;
    for (std::int16_t s : probe) {
        double v = s * factor;
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        out.push_back(static_cast<std::int16_t>(v));
    }
    return out;
}

} // namespace

TEST(dsp_gain, decibelsBecomeATruncatedClampedFactor) {
    // The factor is 10^(dB/20). 6 dB gives 1.99526, so 1000 becomes 1995, while 30000 would be
    // 59857 and is held at 32767. -6.0206 dB lies a hair under one half: 1000 becomes 499.99… and
    // is cut to 499, and -3 becomes -1, not -2. At 20 dB, 3276 still fits as 32760 but 3277 does
    // not.
    static const struct {
        double dB;
        std::int16_t in, out;
    } cases[] = {
        {0.0, 12345, 12345},     {6.0, 30000, 32767},     {6.0, -30000, -32768},   {6.0, 1000, 1995},
        {6.0, -1000, -1995},     {-6.0206, 1000, 499},    {-6.0206, -1000, -499},  {-6.0206, -3, -1},
        {-6.0206, 1, 0},         {-6.0206, -32768, -16383}, {-6.0206, 32767, 16383}, {20.0, 3277, 32767},
        {20.0, -3277, -32768},   {20.0, 3276, 32760},     {-20.0, 9, 0},           {-20.0, -9, 0},
        {-20.0, 32767, 3276},
    };
    for (const auto& c : cases) {
        dsp_gain gain;
        gain.setGain(true, c.dB);
        std::int16_t sample = c.in;
        EXPECT_EQ(2u, gain.convertInPlace(44100, 1, &sample, 2));
        EXPECT_EQ(c.out, sample) << c.dB << " dB on " << c.in;
    }
    // A new stage is inactive with factor 1, so it changes nothing until a gain is set.
    dsp_gain half;
    EXPECT_FALSE(half.isActive());
    EXPECT_EQ(1.0, half.factor());
    half.setGain(true, -6.0206);
    EXPECT_TRUE(half.isActive());
    EXPECT_NEAR(0.5, half.factor(), 1e-4);
    // The dB value is expected back exactly as set, with no rounding from a trip through the
    // factor.
    EXPECT_EQ(-6.0206, half.gainDB());
}

TEST(dsp_gain, convertCopiesAndAnswersSizeQueries) {
    dsp_gain gain;
    gain.setGain(true, 20.0);
    const samples in = {100, -200, 3000, 4000};
    std::uint32_t rate = 0, channels = 0, bytes = 0;
    // A null output pointer makes this a size query: it returns the bytes needed and fills in the
    // output format, here equal to the input's because a gain changes neither rate nor channels.
    EXPECT_EQ(8u, gain.convert(22050, 2, in.data(), 8, rate, channels, nullptr, bytes));
    EXPECT_EQ(22050u, rate);
    EXPECT_EQ(2u, channels);
    EXPECT_EQ(8u, bytes);
    samples out(4);
    EXPECT_EQ(8u, gain.convert(22050, 2, in.data(), 8, rate, channels, out.data(), bytes));
    // Ten times the input, with 4000 clipped from 40000 to 32767. The input must stay as it was,
    // unlike with convertInPlace.
    EXPECT_EQ((samples{1000, -2000, 30000, 32767}), out);
    EXPECT_EQ((samples{100, -200, 3000, 4000}), in);

    // Three bytes are one and a half samples; both entry points refuse them, each under its own
    // name.
    std::int16_t odd[2] = {1, 2};
    EXPECT_EQ("convertInPlace can only except 16 bit values", errorOf([&] { gain.convertInPlace(44100, 1, odd, 3); }));
    EXPECT_EQ("convert can only except 16 bit values",
              errorOf([&] { gain.convert(44100, 1, odd, 3, rate, channels, out.data(), bytes); }));
}

TEST_F(gainChains, replayGainDecidesThePlaylistAndConverterGain) {
    // A tag that is found and applied gives tag gain plus enhancereplaygain, 6 unless set: 3.5 + 6
    // = 9.5 dB. Otherwise defaultreplaygain decides, and 0 there leaves the chain inactive. A sum
    // of 0 dB from a tag still counts as active.
    static const struct {
        const char* options;
        bool found;
        double tagGain;
        bool active;
        double dB;
    } cases[] = {
        {"applyreplaygain=1", true, -6.0, true, 0.0}, // enhancereplaygain 6 cancels the tag: active at 0 dB
        {"applyreplaygain=1", true, 3.5, true, 9.5},
        {"applyreplaygain=1\nenhancereplaygain=0", true, 0.0, true, 0.0},
        {"applyreplaygain=1\nenhancereplaygain=3", true, -1.0, true, 2.0},
        {"applyreplaygain=1", false, 0.0, false, 0.0},
        {"applyreplaygain=1\ndefaultreplaygain=-3", false, 0.0, true, -3.0},
        {"applyreplaygain=0", true, -10.0, false, 0.0}, // the tag is ignored
        {"applyreplaygain=0\ndefaultreplaygain=2", true, -10.0, true, 2.0},
        {"defaultreplaygain=2", false, 0.0, true, 2.0},
    };
    for (const auto& c : cases) {
        // Each load has to start again from the defaults: the row after defaultreplaygain=-3 does
        // not set it and expects an inactive chain.
        pcmtest::loadOptions(c.options);
        const samples expected = c.active ? scaled(std::pow(10.0, c.dB / 20.0)) : probe;
        const std::string what = std::string(c.options) + (c.found ? " found " : " not found ") +
                                 std::to_string(c.tagGain);

        chains.fileReplayGain(c.found, c.tagGain);
        chains.processPlaylist(44100, 2, probe.data(), 8);
        EXPECT_EQ(expected, delivered()) << what;

        chains.converterReplayGain(c.found, c.tagGain);
        // At an active 0 dB the samples equal the input, so the address comparison is what tells
        // that row from an inactive chain.
        bool copied = false;
        EXPECT_EQ(expected, converted(probe, &copied)) << what;
        EXPECT_EQ(c.active, copied) << what; // an inactive chain passes the caller's block itself
    }
}

TEST_F(gainChains, fileTagGainReachesThePlaylistChain) {
    // As the decode thread does for every file it opens.
    pcmtest::loadOptions("applyreplaygain=1");
    metadata tags;
    tags.set(metadata::TXXX(), new userTextValue({uniString::utf8("replaygain_track_gain"), uniString::utf8("-7.5 dB")}));
    double gain = 0.0;
    const bool found = tags.getReplayGain(gain);
    ASSERT_TRUE(found);
    chains.fileReplayGain(found, gain); // 6 - 7.5 = -1.5 dB
    chains.processPlaylist(44100, 2, probe.data(), 8);
    // -1.5 dB is a factor of 0.84140: 10000 gives 8413 and -32768 gives -27570 after the fraction
    // is cut.
    EXPECT_EQ((samples{841, -841, 8413, -27570}), delivered());

    metadata untagged;
    EXPECT_FALSE(untagged.getReplayGain(gain));
    // A file without a tag must switch the stage off again, or it would play at the gain of the
    // file before it.
    chains.fileReplayGain(false, gain);
    chains.processPlaylist(44100, 2, probe.data(), 8);
    EXPECT_EQ(probe, delivered());
}

TEST_F(gainChains, gainDebugLinesTellTheDecision) {
    pcmtest::loadOptions("gaindebug=1\napplyreplaygain=1\ndefaultreplaygain=-3");
    testLog::capture log;
    // The tag's -6 plus the default enhancement of 6 is logged as the resulting 0, not as the
    // tag's value.
    chains.fileReplayGain(true, -6.0);
    chains.fileReplayGain(false, 0.0);
    pcmtest::loadOptions("gaindebug=1");
    chains.converterReplayGain(false, 0.0);
    // With gaindebug off this last call adds no line, so three are expected from four calls.
    pcmtest::loadOptions("gaindebug=0\napplyreplaygain=1");
    chains.fileReplayGain(true, 1.5);
    const std::vector<std::string> expected = {
        "D [REPLAYGAIN] found in file. Set to 0",
        "D [REPLAYGAIN] using default value of -3",
        "D [REPLAYGAIN] no gain adjust",
    };
    EXPECT_EQ(expected, log.lines());
}

TEST_F(gainChains, djAndCaptureGainsAndTheUntouchedRelay) {
    // Each gain belongs to its own chain: the relay must stay untouched while both the DJ and
    // capture stages are active.
    chains.djReplayGain(-6.0206);
    chains.processDJ(44100, 2, probe.data(), 8);
    EXPECT_EQ((samples{499, -499, 4999, -16383}), delivered());
    chains.captureReplayGain(6.0);
    chains.processCapture(44100, 2, probe.data(), 8);
    EXPECT_EQ((samples{1995, -1995, 19952, -32768}), delivered());
    chains.processRelay(44100, 2, probe.data(), 8);
    EXPECT_EQ(probe, delivered());

    // For these two setters 0 dB means off, unlike a replay gain tag whose sum is 0.
    chains.djReplayGain(0.0); // off again
    chains.captureReplayGain(0.0);
    chains.processDJ(44100, 2, probe.data(), 8);
    EXPECT_EQ(probe, delivered());
    chains.processCapture(44100, 2, probe.data(), 8);
    EXPECT_EQ(probe, delivered());
    // The playlist chain is independent of both.
    chains.processPlaylist(44100, 2, probe.data(), 8);
    EXPECT_EQ(probe, delivered());
}

TEST(gainChainsWithoutStages, settersAndRunnersRefuseToWork) {
    // addGainStages is left out on purpose, so the setters have no stage to act on and must throw.
    dspChains bare;
    EXPECT_EQ("replayGain gain dsp does not exist", errorOf([&] { bare.fileReplayGain(true, 1.0); }));
    EXPECT_EQ("replayGain gain dsp does not exist", errorOf([&] { bare.converterReplayGain(false, 0.0); }));
    EXPECT_EQ("djReplayGain dj gain dsp does not exist", errorOf([&] { bare.djReplayGain(3.0); }));
    EXPECT_EQ("captureReplayGain capture gain dsp does not exist", errorOf([&] { bare.captureReplayGain(3.0); }));
    const samples block(4, 0);
    // The pointer is global and may have been set by another test, so it is cleared here instead
    // of relying on the order of the tests.
    g_decodedDataBuffer = nullptr;
    EXPECT_EQ("processPlaylist no distribution buffer", errorOf([&] { bare.processPlaylist(44100, 2, block.data(), 8); }));
    EXPECT_EQ("processCapture no distribution buffer", errorOf([&] { bare.processCapture(44100, 2, block.data(), 8); }));
}

TEST_F(gainChains, oddBlockThroughAnActiveStageThrowsAndReturnsTheBuffers) {
    chains.djReplayGain(3.0);
    EXPECT_EQ("convertInPlace can only except 16 bit values",
              errorOf([&] { chains.processDJ(44100, 2, probe.data(), 7); }));
    // Both work buffers have to be back in the pool after the throw; a lost one would shrink it
    // with each bad block.
    EXPECT_EQ((std::vector<std::size_t>{100000, 100000}), chains.scratchPoolCapacities());
    // Through an inactive chain the distribution buffer drops the stray byte.
    chains.processRelay(44100, 2, probe.data(), 7);
    // A stereo frame is 4 bytes, so 7 bytes yield one whole frame, two samples. It also shows that
    // the failed DJ block delivered nothing.
    EXPECT_EQ(samples(probe.begin(), probe.begin() + 2), delivered());
}

TEST_F(gainChains, workBuffersAreReusedAndTrimmedSmallestFirst) {
    EXPECT_EQ((std::vector<std::size_t>{100000, 100000}), chains.scratchPoolCapacities());
    // The converter stage must be active, since an inactive chain hands on the caller's block and
    // needs no work buffer. The option has to be loaded before the setter reads it.
    pcmtest::loadOptions("defaultreplaygain=1");
    chains.converterReplayGain(false, 0.0);
    auto run = [&](std::size_t bytes) {
        const samples block(bytes / 2, 100);
        chains.processConverter(44100, 2, block.data(), static_cast<std::uint32_t>(bytes),
                                [](std::uint32_t, std::uint32_t, const std::int16_t*, std::uint32_t) {});
    };
    run(4000); // ordinary blocks use the seeded buffers
    EXPECT_EQ((std::vector<std::size_t>{100000, 100000}), chains.scratchPoolCapacities());
    run(150000); // larger: two new buffers, kept for the next run
    EXPECT_EQ((std::vector<std::size_t>{100000, 100000, 150000, 150000}), chains.scratchPoolCapacities());
    // 120000 bytes do not fit the seeded buffers but do fit the 150000 pair, so nothing new is
    // allocated.
    run(120000);
    EXPECT_EQ((std::vector<std::size_t>{100000, 100000, 150000, 150000}), chains.scratchPoolCapacities());
    // Four more sizes add a pair each, which would make twelve buffers. Ten remain, and the pair
    // dropped is the smallest, 100000.
    for (std::size_t bytes : {200000, 250000, 300000, 350000}) run(bytes);
    EXPECT_EQ((std::vector<std::size_t>{150000, 150000, 200000, 200000, 250000, 250000, 300000, 300000, 350000,
                                        350000}),
              chains.scratchPoolCapacities());
}

// The block runs through the converter chain while the change is to the DJ gain, so the wait
// covers the whole set of chains and not just the one in use.
TEST_F(gainChains, gainChangeWaitsForTheBlockInFlight) {
    std::atomic<bool> inSink{false}, release{false}, changed{false};
    const samples block(8, 1000);
    std::thread run([&] {
        chains.processConverter(44100, 2, block.data(), 16,
                                [&](std::uint32_t, std::uint32_t, const std::int16_t*, std::uint32_t) {
                                    // Tells the test that the block is now inside the chain. The
                                    // setter thread starts only after this, so it cannot get in
                                    // first.
                                    inSink = true;
                                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                });
    });
    while (!inSink) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread change([&] {
        chains.djReplayGain(4.0);
        changed = true;
    });
    // Time enough for the setter to finish if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // EXPECT and not ASSERT: returning here would destroy two joinable threads, which terminates
    // the program.
    EXPECT_FALSE(changed);
    // This must come before the joins: the sink waits for it, and the setter waits for the sink.
    release = true;
    run.join();
    change.join();
    EXPECT_TRUE(changed);
}
