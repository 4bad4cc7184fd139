// The encoder framework: factories, registration, thread start/join/stop, output rings and the
// handling of an encoder whose set-up fails.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio/aacEncoder.h"
#include "audio/mp3Encoder.h"
#include "common/failingEncoder.h"
#include "encoderTestSupport.h"
#include "pcmTestSupport.h"
#include "platform/encodedAudio.h"

using namespace enctest;

namespace {
class encoderFramework : public encoderFixture {};

// Registered with the distribution buffer: asking for its data does not throw.
bool registered(encoderBase* e)
{
    try {
        g_decodedDataBuffer->encoderDataAvailable(e);
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

enum kind { none, mp3, aac };

struct typeCase {
    const char* text;
    kind expected;
};
const typeCase TYPES[] = {
    {"mp3", mp3}, {"mpeg", mp3}, {"aacp", aac}, {"MP3", none}, {"aac", none}, {"", none}, {"mp3 ", none},
};
} // namespace

TEST_F(encoderFramework, plainFactoryPicksTheCodecByExactTypeAndRegistersNothing)
{
    for (const typeCase& t : TYPES) {
        std::unique_ptr<encoderBase> e(createEncoder(endpoint(t.text, 44100, 2, 96000)));
        SCOPED_TRACE(t.text);
        EXPECT_EQ(t.expected == mp3, dynamic_cast<mp3enc*>(e.get()) != nullptr);
        EXPECT_EQ(t.expected == aac, dynamic_cast<aacenc*>(e.get()) != nullptr);
        if (e) {
            EXPECT_FALSE(registered(e.get()));
        }
    }
    EXPECT_TRUE(g_decodedDataBuffer->allDrained());
}

TEST_F(encoderFramework, threadFactoryRegistersAtOnceAndUnregistersOnDelete)
{
    for (const typeCase& t : TYPES) {
        SCOPED_TRACE(t.text);
        std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint(t.text, 22050, 1, 64000)));
        ASSERT_EQ(t.expected != none, e != nullptr);
        if (!e) continue;
        encoderBase* base = dynamic_cast<encoderBase*>(e.get());
        ASSERT_NE(nullptr, base);
        EXPECT_EQ(t.expected == mp3, dynamic_cast<mp3enc*>(e.get()) != nullptr);
        EXPECT_TRUE(registered(base)); // before start
        // The reader is at the endpoint's format: one 44.1 kHz stereo second becomes 22,050
        // mono frames.
        const std::vector<int16_t> pcm = pcmtest::tone(440, 44100, 2, 44100, 8000);
        g_decodedDataBuffer->setDecodedData(44100, 2, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
        EXPECT_NEAR(22050 * 2, g_decodedDataBuffer->encoderDataAvailable(base), 8);
        e.reset();
        EXPECT_FALSE(registered(base));
    }
    EXPECT_FALSE(stopFlag());
}

TEST_F(encoderFramework, bitRateAndOutputBufferAreTheEndpointsAndStayTheSame)
{
    static const struct {
        const char* type;
        int bitRate;
    } cases[] = {{"aacp", 96000}, {"mp3", 128000}, {"mpeg", 64000}};
    for (const auto& c : cases) {
        std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint(c.type, 44100, 2, c.bitRate)));
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.bitRate, e->bitRate());
        encoderOutputBuffer* ring = e->outputBuffer();
        ASSERT_NE(nullptr, ring);
        EXPECT_EQ(262144u, ring->size());
        EXPECT_EQ(-1.0, ring->measuredRate());
        EXPECT_EQ(ring, e->outputBuffer());
        std::unique_ptr<encoderBase> plain(createEncoder(endpoint(c.type, 44100, 2, c.bitRate)));
        if (auto* m = dynamic_cast<mp3enc*>(plain.get())) {
            EXPECT_EQ(c.bitRate, m->bitRate());
        }
        if (auto* a = dynamic_cast<aacenc*>(plain.get())) {
            EXPECT_EQ(c.bitRate, a->bitRate());
        }
    }
}

TEST_F(encoderFramework, secondStartThrowsAndJoinWaitsForTheStopFlag)
{
    static const char* const types[] = {"mp3", "aacp"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        setStopFlag(false);
        std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint(type, 44100, 2, 128000)));
        e->start();
        try {
            e->start();
            ADD_FAILURE() << "second start did not throw";
        } catch (const std::runtime_error& x) {
            EXPECT_STREQ("thread::start() - Already exists", x.what());
        }
        std::atomic<bool> flagSet{false}, flagSeenByJoin{false};
        std::thread joiner([&] {
            e->join();
            flagSeenByJoin = flagSet.load();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flagSet = true;
        setStopFlag(true);
        joiner.join();
        EXPECT_TRUE(flagSeenByJoin);
        EXPECT_TRUE(m_log.waitFor(std::string(type) == "mp3" ? " Exiting encoder thread"
                                                              : "[AAC] Exiting encoder thread"));
    }
}

TEST_F(encoderFramework, runningEncodersFillTheirRings)
{
    std::unique_ptr<abstractEncoder> m(createEncoderThread(endpoint("mp3", 44100, 2, 128000)));
    std::unique_ptr<abstractEncoder> a(createEncoderThread(endpoint("aacp", 48000, 2, 128000)));
    m->start();
    a->start();
    deliver(pcmtest::tone(1000, 44100, 2, 44100 * 2, 8000), 44100, 2, 4410);
    EXPECT_TRUE(waitFor([&] { return m->outputBuffer()->fill() > 0 && a->outputBuffer()->fill() > 0; }));
    setStopFlag(true);
    m->join();
    a->join();
    const std::vector<uint8_t> mp3Bytes = readAll(*m->outputBuffer());
    const std::vector<uint8_t> aacBytes = readAll(*a->outputBuffer());
    std::vector<encodedAudio::frameInfo> frames;
    EXPECT_TRUE(encodedAudio::walkMpegFrames(mp3Bytes, frames) || !frames.empty());
    frames.clear();
    EXPECT_TRUE(encodedAudio::walkAdtsFrames(aacBytes, frames));
    EXPECT_FALSE(frames.empty());
}

TEST_F(encoderFramework, aFullRingLosesItsOldestBytesAndNeverHoldsUpTheRoad)
{
    // 320 kbit/s fills the 256 KiB ring in about 6.5 s of audio; 12 s are delivered while
    // nobody reads: the delivery still ends, and the ring holds the newest frames.
    std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint("mp3", 44100, 2, 320000)));
    encoderOutputBuffer* ring = e->outputBuffer();
    e->start();
    const std::vector<int16_t> pcm = pcmtest::tone(1000, 44100, 2, 44100 * 12, 8000);
    deliver(pcm, 44100, 2, 44100);
    // One more block makes sure the encoder took all of the tone into the kit.
    const std::vector<int16_t> silence(44100 * 2, 0);
    deliver(silence, 44100, 2, 44100);
    ASSERT_TRUE(waitFor([&] { return g_decodedDataBuffer->allDrained(); }));
    setStopFlag(true);
    e->join();

    EXPECT_EQ(ring->size(), ring->fill());
    const std::uint64_t produced = static_cast<std::uint64_t>(ring->droppedBytes()) + ring->fill();
    EXPECT_GE(produced, 12u * 40000u * 95u / 100u);
    const std::vector<uint8_t> stream = readAll(*ring);

    // The oldest bytes went whole from the front: from the first frame header on, the frames
    // run unbroken to the end (the last one may be cut off by the stop).
    bool found = false;
    for (size_t start = 0; start + 4 < 2000 && !found; ++start) {
        std::vector<encodedAudio::frameInfo> frames;
        const std::vector<uint8_t> tail(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
        encodedAudio::walkMpegFrames(tail, frames);
        size_t covered = 0;
        for (const auto& f : frames) covered += f.length;
        found = frames.size() > 100 && covered + 1100 >= tail.size();
    }
    EXPECT_TRUE(found);
}

TEST_F(encoderFramework, deletingARunningEncoderStopsItsThreadFirst)
{
    std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint("aacp", 44100, 2, 96000)));
    e->start();
    deliver(pcmtest::tone(440, 44100, 2, 4410, 8000), 44100, 2, 4410);
    e.reset(); // the global stop flag stays clear: only this encoder ends
    EXPECT_FALSE(stopFlag());
    EXPECT_TRUE(g_decodedDataBuffer->allDrained());
}

TEST_F(encoderFramework, failedSetUpIsReportedWithTheEndpointAndLeavesTheOthersRunning)
{
    // 44,000 Hz is no rate of either codec; the reader still registers (the resampler takes it).
    std::unique_ptr<abstractEncoder> badMp3(createEncoderThread(endpoint("mp3", 44000, 2, 128000, "bad mp3")));
    std::unique_ptr<abstractEncoder> badAac(createEncoderThread(endpoint("aacp", 44000, 2, 128000, "bad aac")));
    std::unique_ptr<abstractEncoder> good(createEncoderThread(endpoint("mp3", 44100, 2, 128000, "good")));
    badMp3->start();
    badAac->start();
    good->start();
    badMp3->join(); // both end on their own
    badAac->join();
    EXPECT_FALSE(stopFlag());
    EXPECT_TRUE(m_log.contains('E', "mp3Setup Error opening mp3 encoder instance. code=1 (endpoint bad mp3)"));
    EXPECT_TRUE(m_log.contains('E', "[AAC] Error opening AAC encoder instance (endpoint bad aac)"));
    EXPECT_TRUE(m_log.contains('I', "[AAC] Exiting encoder thread"));

    // The decode side is not held up by the two dead readers.
    deliver(pcmtest::tone(440, 44100, 2, 44100 * 2, 8000), 44100, 2, 4410);
    EXPECT_TRUE(waitFor([&] { return good->outputBuffer()->fill() > 0; }));
    setStopFlag(true);
    good->join();
}

TEST_F(encoderFramework, aFailingEncodeStepEndsOnlyItsEndpoint)
{
    // Either codec failing while running, beside a good MP3 encoder: the failure is logged once
    // with the endpoint's name, its thread ends, the decode side no longer waits for it and the
    // program goes on.
    static const struct {
        const char* codec;
        const char* failureLine; // after the encoder's own prefix
        const char* exitLine;
    } cases[] = {
        {"mp3", " operator() Encoding failed (endpoint failing)", " Exiting encoder thread"},
        {"aacp", "operator() Encoding failed (endpoint failing)", "[AAC] Exiting encoder thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        setStopFlag(false);
        m_log.clear();
        std::unique_ptr<abstractEncoder> failing;
        std::function<bool()> failed;
        std::string prefix;
        if (std::string(c.codec) == "mp3") {
            auto* e = new specific_encoder<failingStep<mp3enc>>(20u, true, 44100, 2, 128000, 0, 0, "failing");
            failed = [e] { return e->failed(); };
            prefix = e->name();
            failing.reset(e);
        } else {
            auto* e = new specific_encoder<failingStep<aacenc>>(20u, true, 44100, 2, 128000, "failing");
            failed = [e] { return e->failed(); };
            failing.reset(e);
        }
        std::unique_ptr<abstractEncoder> good(createEncoderThread(endpoint("mp3", 44100, 2, 128000, "good")));
        failing->start();
        good->start();

        // Ten seconds in tenths: far more steps than the failing one gets.
        deliver(pcmtest::tone(440, 44100, 2, 44100 * 10, 8000), 44100, 2, 4410);
        EXPECT_TRUE(failed());
        failing->join(); // it ended by itself
        EXPECT_FALSE(stopFlag());
        EXPECT_TRUE(m_log.waitFor(c.exitLine));

        std::vector<std::string> errors;
        for (const auto& l : m_log.entries())
            if (l.first == 'E') errors.push_back(l.second);
        const std::vector<std::string> expected{prefix + c.failureLine,
                                                "[DECODE] Encoder thread ended unexpectedly, its endpoint gets no more audio"};
        EXPECT_EQ(expected, errors);

        // The good endpoint got all ten seconds: about 160 kB at 128 kbit/s, less the codec's delay.
        const std::vector<uint8_t> stream = readAll(*good->outputBuffer());
        std::vector<encodedAudio::frameInfo> frames;
        encodedAudio::walkMpegFrames(stream, frames);
        EXPECT_GE(frames.size() * 1152.0 / 44100.0, 9.5);
        setStopFlag(true);
        good->join();
    }
}

TEST(encoderSettings, aProblemNamesTheSettingAsTheConfigurationWritesIt)
{
    static const struct {
        const char* type;
        int rate, channels, bitRate;
        int quality, mode;
        std::size_t number;
        const char* option;  // the option named, "" for settings an encoder can be made of
        const char* problem;
    } cases[] = {
        {"mp3", 44100, 2, 128000, 0, 0, 2, "", ""},
        {"mpeg", 22050, 1, 8000, 3, 1, 1, "", ""},
        {"aacp", 48000, 2, 96000, 0, 0, 3, "", ""},
        {"aacp", 7350, 1, 8000, 9, 7, 3, "", ""}, // quality and mode are the mp3 encoder's
        {"vorbis", 44100, 2, 128000, 0, 0, 2, "encoder", "encoder_2=vorbis, not an encoder (mp3, mpeg or aacp)"},
        {"", 44100, 2, 128000, 0, 0, 4, "encoder", "encoder_4=, not an encoder (mp3, mpeg or aacp)"},
        {"mp3", 44100, 9, 128000, 0, 0, 2, "channels", "channels_2=9, an encoder takes 1 or 2 channels"},
        {"aacp", 44100, 0, 96000, 0, 0, 2, "channels", "channels_2=0, an encoder takes 1 or 2 channels"},
        {"mp3", 0, 2, 128000, 0, 0, 2, "samplerate", "samplerate_2=0, not a sample rate"},
        {"mp3", 44100, 2, -1, 0, 0, 2, "bitrate", "bitrate_2=-1, below 8000 bit/s"},
        {"aacp", 44100, 2, 7999, 0, 0, 1, "bitrate", "bitrate_1=7999, below 8000 bit/s"},
        {"mp3", 44100, 2, 0, 0, 0, 0, "bitrate", "bitrate=0, below 8000 bit/s"}, // a record not read from options
        {"mp3", 44000, 2, 128000, 0, 0, 2, "samplerate",
         "samplerate_2=44000, not a rate the mp3 encoder takes (8000, 11025, 12000, 16000, 22050, 24000, 32000, "
         "44100 or 48000)"},
        {"aacp", 70000, 2, 96000, 0, 0, 2, "samplerate",
         "samplerate_2=70000, not a rate the aacp encoder takes (7350, 8000, 11025, 12000, 16000, 22050, 24000, "
         "32000, 44100, 48000, 64000, 88200 or 96000)"},
        {"mp3", 44100, 2, 640000, 0, 0, 1, "bitrate", "bitrate_1=640000, the mp3 encoder takes 32000 to 320000 bit/s at 44100 Hz"},
        {"mp3", 22050, 2, 192000, 0, 0, 1, "bitrate", "bitrate_1=192000, the mp3 encoder takes 8000 to 160000 bit/s at 22050 Hz"},
        {"aacp", 44100, 2, 2000001, 0, 0, 1, "bitrate", "bitrate_1=2000001, above 2000000 bit/s"},
        {"mp3", 44100, 2, 128000, -1, 0, 1, "mp3quality", "mp3quality_1=-1, the mp3 encoder takes 0 to 3"},
        {"mp3", 44100, 2, 128000, 70000, 0, 1, "mp3quality", "mp3quality_1=70000, the mp3 encoder takes 0 to 3"},
        {"mp3", 44100, 1, 128000, 0, 3, 1, "mp3mode", "mp3mode_1=3, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
        {"mpeg", 44100, 2, 128000, 0, -1, 1, "mp3mode", "mp3mode_1=-1, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
    };
    for (const auto& c : cases) {
        endpointConfig e = endpoint(c.type, c.rate, c.channels, c.bitRate);
        e.number = c.number;
        e.mp3quality = c.quality;
        e.mp3mode = c.mode;
        std::string option;
        EXPECT_EQ(c.problem, encoderSettingsProblem(e, &option)) << c.type << " " << c.channels << " " << c.bitRate;
        EXPECT_EQ(c.option, option) << c.problem;
        // What the check lets through, the encoder sets up.
        if (!*c.problem) {
            std::unique_ptr<encoderBase> encoder(createEncoder(e));
            ASSERT_TRUE(encoder);
            EXPECT_NO_THROW(encoder->setup()) << c.type << " " << c.rate;
        }
    }
}
