// Distribution buffer: registration and consumption errors, one block
// reaching several encoders at their own formats, cross-fading per reader,
// the lock-step drain wait, dead encoders, the time shift both ways, and two
// encoder threads draining at different speeds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/crossfader.h"
#include "audio/decodedDataBuffer.h"
#include "audio/pcmTestSupport.h"
#include "audio/resampler.h"
#include "audio/sharedFlags.h"
#include "audio/vuLevels.h"
#include "common/logCapture.h"
#include "support/thread.h"

using pcmtest::fakeEncoder;

namespace {

typedef std::vector<std::int16_t> samples;

// Everything the encoder has not taken yet, taken.
samples take(decodedDataBuffer& buffer, encoderBase* encoder) {
    const std::uint32_t n = buffer.encoderDataAvailable(encoder);
    const std::int16_t* p = buffer.encoderDataPtr(encoder);
    samples out(p, p + n / 2);
    buffer.encoderDataConsumed(encoder, n);
    return out;
}

samples resampled(const samples& in, int inRate, int inChannels, int outRate, int outChannels) {
    resampler r(inRate, inChannels, outRate, outChannels);
    samples out(in.size() * 12 + 64);
    const unsigned got = r.process(in.data(), static_cast<unsigned>(in.size() * 2), out.data(),
                                   static_cast<unsigned>(out.size() * 2));
    out.resize(got / 2);
    return out;
}

void deliver(decodedDataBuffer& buffer, std::uint32_t rate, std::uint32_t channels, const samples& block) {
    buffer.setDecodedData(rate, channels, block.data(), static_cast<std::uint32_t>(block.size() * 2));
}

struct recordingReceiver : vuLevelReceiver {
    std::vector<std::pair<int, int>> calls;
    void setLevels(int left, int right) override { calls.emplace_back(left, right); }
};

// A stand-in encoder thread: polls its reader every 2 ms (or without pause),
// takes at most chunk bytes at a time and keeps everything it took.
class drainingThread {
public:
    drainingThread(decodedDataBuffer& buffer, encoderBase* encoder, std::uint32_t chunk, bool slow)
        : m_buffer(buffer), m_encoder(encoder), m_chunk(chunk), m_slow(slow), m_thread([this] { run(); }) {}
    ~drainingThread() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const samples& taken() const { return m_taken; }

private:
    void run() {
        while (!m_stop) {
            const std::uint32_t available = m_buffer.encoderDataAvailable(m_encoder);
            if (available == 0) {
                selectSleep(0, 2000);
                continue;
            }
            const std::uint32_t n = std::min(available, m_chunk) & ~1u;
            const std::int16_t* p = m_buffer.encoderDataPtr(m_encoder);
            m_taken.insert(m_taken.end(), p, p + n / 2);
            m_buffer.encoderDataConsumed(m_encoder, n);
            if (m_slow) selectSleep(0, 1000);
        }
    }

    decodedDataBuffer& m_buffer;
    encoderBase* m_encoder;
    std::uint32_t m_chunk;
    bool m_slow;
    std::atomic<bool> m_stop{false};
    samples m_taken;
    std::thread m_thread;
};

class distributionBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        pcmtest::resetOptions();
        setStopFlag(false);
        g_timeShift = 0.0;
    }
    void TearDown() override {
        setStopFlag(false);
        g_timeShift = 0.0;
        setVUImageReceiver(nullptr);
        setVUStreamReceiver(nullptr);
        pcmtest::resetOptions();
    }
    decodedDataBuffer buffer;
};

} // namespace

TEST_F(distributionBuffer, misuseIsRefusedAndChangesNothing) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    static const struct {
        const char* what;
        std::function<void(decodedDataBuffer&)> call;
        bool logicError;
        const char* text;
    } cases[] = {
        {"register null", [](decodedDataBuffer& b) { b.registerEncoder(nullptr, 44100, 2); }, true,
         "registerEncoder Attempt to register null encoder"},
        {"register twice", [](decodedDataBuffer& b) { b.registerEncoder(fakeEncoder(0), 22050, 1); }, true,
         "registerEncoder Encoder is already registered"},
        {"unregister null", [](decodedDataBuffer& b) { b.unregisterEncoder(nullptr); }, true,
         "unregisterEncoder Attempt to unregister null encoder"},
        {"unregister unknown", [](decodedDataBuffer& b) { b.unregisterEncoder(fakeEncoder(1)); }, true,
         "unregisterEncoder Encoder is not registered"},
        {"available unknown", [](decodedDataBuffer& b) { b.encoderDataAvailable(fakeEncoder(1)); }, true,
         "encoderDataAvailable could not find encoder"},
        {"pointer unknown", [](decodedDataBuffer& b) { b.encoderDataPtr(fakeEncoder(1)); }, true,
         "encoderDataPtr could not find encoder"},
        {"consumed unknown", [](decodedDataBuffer& b) { b.encoderDataConsumed(fakeEncoder(1), 0); }, true,
         "encoderDataConsumed could not find encoder"},
        {"three channels", [](decodedDataBuffer& b) { b.registerEncoder(fakeEncoder(2), 44100, 3); }, false,
         "configure unsupported channel count 3"},
        {"rate 0", [](decodedDataBuffer& b) { b.registerEncoder(fakeEncoder(2), 0, 2); }, false,
         "configure unsupported sample rate 0"},
    };
    for (const auto& c : cases) {
        try {
            c.call(buffer);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::logic_error& e) {
            EXPECT_TRUE(c.logicError) << c.what;
            EXPECT_STREQ(c.text, e.what()) << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.logicError) << c.what;
            EXPECT_STREQ(c.text, e.what()) << c.what;
        }
    }
    // The registered encoder is untouched and the refused ones are absent.
    const samples block = pcmtest::noise(2000, 1);
    deliver(buffer, 44100, 2, block);
    EXPECT_EQ(block, take(buffer, fakeEncoder(0)));
    EXPECT_THROW(buffer.encoderDataAvailable(fakeEncoder(2)), std::logic_error);
    buffer.unregisterEncoder(fakeEncoder(0));
    EXPECT_THROW(buffer.encoderDataAvailable(fakeEncoder(0)), std::logic_error);
}

TEST_F(distributionBuffer, withoutEncodersOnlyTheLevelsMove) {
    recordingReceiver image, stream;
    setVUImageReceiver(&image);
    setVUStreamReceiver(&stream);
    deliver(buffer, 44100, 2, samples(2000, 5000));
    EXPECT_TRUE(buffer.allDrained());
    buffer.waitDrained(); // returns at once
    ASSERT_EQ(1u, image.calls.size());
    EXPECT_EQ(std::make_pair(55, 55), image.calls[0]);
    EXPECT_EQ(std::make_pair(55, 55), stream.calls[0]);
}

TEST_F(distributionBuffer, levelsOfMonoAndStereoBlocks) {
    recordingReceiver image, stream;
    setVUImageReceiver(&image);
    setVUStreamReceiver(&stream);
    samples stereo;
    for (int i = 0; i < 500; ++i) {
        stereo.push_back(1000);
        stereo.push_back(-20000);
    }
    deliver(buffer, 44100, 2, stereo);
    deliver(buffer, 22050, 1, samples(500, -10000));
    deliver(buffer, 44100, 2, samples());
    ASSERT_EQ(3u, stream.calls.size());
    EXPECT_EQ(std::make_pair(15, 90), image.calls[0]);
    EXPECT_EQ(std::make_pair(15, 90), stream.calls[0]);
    EXPECT_EQ(std::make_pair(72, 0), image.calls[1]); // mono: right is 0 for the images
    EXPECT_EQ(std::make_pair(72, -1), stream.calls[1]); // and -1 ("none") for the streams
    EXPECT_EQ(std::make_pair(0, 0), image.calls[2]); // an empty block
}

TEST_F(distributionBuffer, oneBlockReachesEveryEncoderInItsOwnFormat) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    buffer.registerEncoder(fakeEncoder(1), 22050, 1);
    buffer.registerEncoder(fakeEncoder(2), 48000, 2);
    const samples block = pcmtest::tone(1000, 44100, 2, 4410, 15000);
    deliver(buffer, 44100, 2, block);

    EXPECT_EQ(block.size() * 2, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_EQ(4410u, buffer.encoderDataAvailable(fakeEncoder(1))); // 2205 mono frames
    EXPECT_EQ(19200u, buffer.encoderDataAvailable(fakeEncoder(2))); // 4800 stereo frames
    EXPECT_FALSE(buffer.allDrained());
    EXPECT_EQ(block, take(buffer, fakeEncoder(0)));
    EXPECT_FALSE(buffer.allDrained());
    EXPECT_EQ(resampled(block, 44100, 2, 22050, 1), take(buffer, fakeEncoder(1)));
    EXPECT_FALSE(buffer.allDrained());
    EXPECT_EQ(resampled(block, 44100, 2, 48000, 2), take(buffer, fakeEncoder(2)));
    EXPECT_TRUE(buffer.allDrained());

    // A block in another format is converted from that format.
    const samples mono = pcmtest::tone(300, 22050, 1, 2205, 9000);
    deliver(buffer, 22050, 1, mono);
    EXPECT_EQ(mono, take(buffer, fakeEncoder(1)));
    samples stereoCopy(take(buffer, fakeEncoder(0)));
    EXPECT_EQ(resampled(mono, 22050, 1, 44100, 2), stereoCopy);
}

TEST_F(distributionBuffer, consumingAdvancesAndOverdrawIsRefused) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    const samples block = pcmtest::noise(2000, 2);
    deliver(buffer, 44100, 2, block);
    try {
        buffer.encoderDataConsumed(fakeEncoder(0), 4001);
        ADD_FAILURE() << "overdraw accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("encoderDataConsumed attempt to consume more data than exists [4001 4000]", e.what());
    }
    EXPECT_EQ(4000u, buffer.encoderDataAvailable(fakeEncoder(0)));
    buffer.encoderDataConsumed(fakeEncoder(0), 1000);
    EXPECT_EQ(3000u, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_EQ(block[500], buffer.encoderDataPtr(fakeEncoder(0))[0]);
    buffer.encoderDataConsumed(fakeEncoder(0), 3000);
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_TRUE(buffer.allDrained());

    // A new block replaces whatever was left.
    deliver(buffer, 44100, 2, block);
    buffer.encoderDataConsumed(fakeEncoder(0), 400);
    const samples next = pcmtest::noise(100, 3);
    deliver(buffer, 44100, 2, next);
    EXPECT_EQ(next, take(buffer, fakeEncoder(0)));
}

TEST_F(distributionBuffer, partialFramesAndBadFormatsNeverEnter) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    buffer.registerEncoder(fakeEncoder(1), 44100, 1);
    const samples block = pcmtest::noise(1001, 4);
    buffer.setDecodedData(44100, 2, block.data(), 2002); // half a frame too many
    EXPECT_EQ(samples(block.begin(), block.begin() + 1000), take(buffer, fakeEncoder(0)));
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(1)) % 2);
    take(buffer, fakeEncoder(1));
    buffer.setDecodedData(44100, 1, block.data(), 2001); // an odd byte count
    EXPECT_EQ(samples(block.begin(), block.begin() + 1000), take(buffer, fakeEncoder(1)));
    EXPECT_EQ(2000u, take(buffer, fakeEncoder(0)).size()); // 1000 mono frames as stereo

    static const struct {
        std::uint32_t rate, channels;
        const char* text;
    } bad[] = {
        {44100, 0, "setDecodedData unsupported format 44100/0"},
        {44100, 3, "setDecodedData unsupported format 44100/3"},
        {0, 2, "setDecodedData unsupported format 0/2"},
    };
    for (const auto& b : bad) {
        try {
            buffer.setDecodedData(b.rate, b.channels, block.data(), 2000);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(b.text, e.what());
        }
    }
    EXPECT_TRUE(buffer.allDrained());
}

TEST_F(distributionBuffer, crossfadeLengthFollowsXfadeAndEachEncodersFormat) {
    pcmtest::loadOptions("xfade=2");
    ASSERT_EQ(2u, g_config.xfade());
    buffer.setCrossfadeEnabled(true);
    buffer.registerEncoder(fakeEncoder(0), 22050, 1); // holds 88,200 bytes
    buffer.registerEncoder(fakeEncoder(1), 48000, 2); // holds 384,000 bytes

    const samples stream = pcmtest::tone(700, 44100, 2, 5 * 22050, 12000);
    samples got0, got1;
    for (int i = 0; i < 5; ++i) {
        const samples half(stream.begin() + i * 44100, stream.begin() + (i + 1) * 44100);
        deliver(buffer, 44100, 2, half);
        if (i < 4) {
            EXPECT_TRUE(buffer.allDrained()) << "half second " << i; // still filling the delay lines
        }
        const samples a = take(buffer, fakeEncoder(0));
        const samples b = take(buffer, fakeEncoder(1));
        got0.insert(got0.end(), a.begin(), a.end());
        got1.insert(got1.end(), b.begin(), b.end());
    }
    const samples r0 = resampled(stream, 44100, 2, 22050, 1);
    const samples r1 = resampled(stream, 44100, 2, 48000, 2);
    ASSERT_EQ(11025u, got0.size());
    ASSERT_EQ(48000u, got1.size());
    EXPECT_EQ(samples(r0.begin(), r0.begin() + 11025), got0);
    EXPECT_EQ(samples(r1.begin(), r1.begin() + 48000), got1);
}

TEST_F(distributionBuffer, startCrossfadeFadesEveryReaderOnlyWhenEnabled) {
    const samples a = pcmtest::tone(200, 1000, 1, 1500, 8000);
    const samples b = pcmtest::tone(50, 1000, 1, 1500, 8000);

    // Off: blocks pass unchanged and starting a fade does nothing.
    buffer.registerEncoder(fakeEncoder(0), 1000, 1);
    deliver(buffer, 1000, 1, a);
    EXPECT_EQ(a, take(buffer, fakeEncoder(0)));
    buffer.startCrossfade();
    deliver(buffer, 1000, 1, b);
    EXPECT_EQ(b, take(buffer, fakeEncoder(0)));
    buffer.unregisterEncoder(fakeEncoder(0));

    // On: the reader behaves as a cross-fader of xfade (1 s) seconds.
    decodedDataBuffer fading;
    fading.setCrossfadeEnabled(true);
    fading.registerEncoder(fakeEncoder(1), 1000, 1);
    fading.registerEncoder(fakeEncoder(2), 1000, 1);
    crossfader reference(1, 1000, 1);
    samples expected(3000);
    unsigned n = reference.process(a.data(), 3000, expected.data(), 6000);
    EXPECT_EQ(1000u, n);
    deliver(fading, 1000, 1, a);
    EXPECT_EQ(samples(expected.begin(), expected.begin() + n / 2), take(fading, fakeEncoder(1)));
    take(fading, fakeEncoder(2));
    reference.start();
    fading.startCrossfade();
    n = reference.process(b.data(), 3000, expected.data(), 6000);
    deliver(fading, 1000, 1, b);
    expected.resize(n / 2);
    EXPECT_EQ(expected, take(fading, fakeEncoder(1)));
    EXPECT_EQ(expected, take(fading, fakeEncoder(2)));
}

TEST_F(distributionBuffer, largeResampledBlockIsCrossfadedWhole) {
    // 8 kHz mono to 48 kHz stereo: one 131,072-byte block becomes 1.5 MiB,
    // more than the cross-fader's output; nothing of it may be lost.
    buffer.setCrossfadeEnabled(true);
    buffer.registerEncoder(fakeEncoder(0), 48000, 2);
    const samples block = pcmtest::tone(440, 8000, 1, 65536, 10000);
    deliver(buffer, 8000, 1, block);
    const samples r = resampled(block, 8000, 1, 48000, 2);
    ASSERT_EQ(1572864u, r.size() * 2);
    const std::size_t held = 192000 / 2; // one second at 48 kHz stereo
    EXPECT_EQ(samples(r.begin(), r.end() - held), take(buffer, fakeEncoder(0)));
    // The held second comes out with the next block.
    deliver(buffer, 8000, 1, samples(8000, 0));
    EXPECT_EQ(samples(r.end() - held, r.end()), take(buffer, fakeEncoder(0)));
}

TEST_F(distributionBuffer, drainWaitEndsWhenEveryEncoderHasTakenItsBlock) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    buffer.registerEncoder(fakeEncoder(1), 22050, 1);
    deliver(buffer, 44100, 2, pcmtest::noise(4000, 5));

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        buffer.waitDrained();
        done = true;
    });
    take(buffer, fakeEncoder(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done); // the second encoder still holds its block
    const std::uint32_t half = buffer.encoderDataAvailable(fakeEncoder(1)) / 2 & ~1u;
    buffer.encoderDataConsumed(fakeEncoder(1), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    take(buffer, fakeEncoder(1));
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(buffer.allDrained());
}

TEST_F(distributionBuffer, drainWaitEndsAtTheStopFlag) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    deliver(buffer, 44100, 2, pcmtest::noise(4000, 6));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setStopFlag(true);
    });
    buffer.waitDrained(); // would never return without the flag
    stopper.join();
    EXPECT_FALSE(buffer.allDrained());
}

TEST_F(distributionBuffer, encoderWhoseThreadEndedNoLongerHoldsUpTheOthers) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    buffer.registerEncoder(fakeEncoder(1), 22050, 1);
    const samples block = pcmtest::noise(4000, 7);
    deliver(buffer, 44100, 2, block);
    take(buffer, fakeEncoder(0));
    EXPECT_FALSE(buffer.allDrained());

    // While stopping, an ended thread is the normal case: nothing changes.
    setStopFlag(true);
    buffer.encoderThreadEnded(fakeEncoder(1));
    setStopFlag(false);
    EXPECT_FALSE(buffer.allDrained());

    testLog::capture log;
    buffer.encoderThreadEnded(fakeEncoder(1));
    EXPECT_TRUE(buffer.allDrained());
    EXPECT_EQ(std::vector<std::string>{"E [DECODE] Encoder thread ended unexpectedly, its endpoint gets no more audio"},
              log.lines());
    buffer.encoderThreadEnded(fakeEncoder(1)); // reported once
    EXPECT_EQ(1u, log.lines().size());
    buffer.waitDrained();
    deliver(buffer, 44100, 2, block);
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(1))); // gets nothing any more
    EXPECT_EQ(block, take(buffer, fakeEncoder(0)));
    buffer.encoderThreadEnded(fakeEncoder(5)); // unknown: ignored
    buffer.unregisterEncoder(fakeEncoder(1));
}

TEST_F(distributionBuffer, twoEncoderThreadsDrainingAtDifferentSpeedsGetTheWholeStream) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    buffer.registerEncoder(fakeEncoder(1), 22050, 1);
    samples sent;
    {
        drainingThread fast(buffer, fakeEncoder(0), 1 << 20, false);
        drainingThread slow(buffer, fakeEncoder(1), 300, true);
        for (int i = 0; i < 40; ++i) {
            const samples block = pcmtest::tone(440 + 10 * i, 44100, 2, 1152, 16000);
            deliver(buffer, 44100, 2, block);
            buffer.waitDrained();
            sent.insert(sent.end(), block.begin(), block.end());
        }
        fast.stop();
        slow.stop();
        EXPECT_EQ(sent, fast.taken());
        EXPECT_EQ(resampled(sent, 44100, 2, 22050, 1), slow.taken());
    }
    EXPECT_TRUE(buffer.allDrained());
}

TEST_F(distributionBuffer, positiveTimeShiftSwallowsAudio) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    testLog::capture log;
    g_timeShift = 2.5;
    const samples second = pcmtest::noise(88200, 8); // one second of stereo
    deliver(buffer, 44100, 2, second);
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_DOUBLE_EQ(1.5, g_timeShift.load());
    deliver(buffer, 44100, 2, second);
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_DOUBLE_EQ(0.5, g_timeShift.load());
    deliver(buffer, 44100, 2, second);
    EXPECT_EQ(samples(second.begin() + 44100, second.end()), take(buffer, fakeEncoder(0)));
    EXPECT_EQ(0.0, g_timeShift.load());
    // Swallowed blocks leave no line; the rest of the third is one chunk.
    EXPECT_EQ(std::vector<std::string>{"D setDecodedData = 0 amt=88200"}, log.lines());
    deliver(buffer, 44100, 2, second);
    EXPECT_EQ(second, take(buffer, fakeEncoder(0)));
}

TEST_F(distributionBuffer, negativeTimeShiftAddsSilenceAfterTheNextBlock) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    const samples second = pcmtest::noise(88200, 9);
    testLog::capture log;
    g_timeShift = -1.0;
    {
        drainingThread encoder(buffer, fakeEncoder(0), 1 << 20, false);
        deliver(buffer, 44100, 2, second); // two one-second chunks with a drain wait between
        buffer.waitDrained();
        encoder.stop();
        samples expected = second;
        expected.resize(2 * 88200, 0);
        EXPECT_EQ(expected, encoder.taken());
    }
    EXPECT_EQ(0.0, g_timeShift.load());
    const std::vector<std::string> chunks = {"D setDecodedData = 0 amt=352800", "D setDecodedData = 0 amt=176400"};
    EXPECT_EQ(chunks, log.lines());
}

TEST_F(distributionBuffer, monoShiftsComeInWholeFourByteUnits) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 1);
    const samples block = pcmtest::noise(1000, 11);

    // 3.5 frames of silence are 6 bytes, cut to 4: two frames.
    g_timeShift = -3.5 / 44100;
    deliver(buffer, 44100, 1, block);
    samples expected = block;
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(expected, take(buffer, fakeEncoder(0)));
    EXPECT_EQ(0.0, g_timeShift.load());

    // Skipping 3.5 frames drops two; the remaining 1.5 frames are less than
    // one 4-byte unit and are cleared by the next block.
    g_timeShift = 3.5 / 44100;
    deliver(buffer, 44100, 1, block);
    EXPECT_EQ(samples(block.begin() + 2, block.end()), take(buffer, fakeEncoder(0)));
    EXPECT_NEAR(1.5 / 44100, g_timeShift.load(), 1e-12);
    deliver(buffer, 44100, 1, block);
    EXPECT_EQ(block, take(buffer, fakeEncoder(0)));
    EXPECT_EQ(0.0, g_timeShift.load());
}

TEST_F(distributionBuffer, tooSmallOrAbsurdTimeShiftsAreCleared) {
    buffer.registerEncoder(fakeEncoder(0), 44100, 2);
    const samples block = pcmtest::noise(2000, 10);
    static const double tiny[] = {0.00001, -0.00001, 0.00002, -0.00002, std::numeric_limits<double>::quiet_NaN()};
    for (double shift : tiny) {
        g_timeShift = shift;
        deliver(buffer, 44100, 2, block);
        EXPECT_EQ(block, take(buffer, fakeEncoder(0))) << shift; // no audio skipped, no silence added
        EXPECT_EQ(0.0, g_timeShift.load()) << shift;
    }

    // Beyond a day counts as a day.
    g_timeShift = 1e300;
    deliver(buffer, 44100, 2, block);
    EXPECT_EQ(0u, buffer.encoderDataAvailable(fakeEncoder(0)));
    EXPECT_NEAR(86400.0 - 1000.0 / 44100.0, g_timeShift.load(), 1e-9);

    // A huge silence is made a second at a time, never allocated whole;
    // stopping ends it.
    g_timeShift = -1e300;
    setStopFlag(true);
    deliver(buffer, 44100, 2, block);
    EXPECT_EQ(0.0, g_timeShift.load());
}

TEST_F(distributionBuffer, withPacingTheRoadRunsNoFasterThanTheClock) {
    // Four seconds of audio, delivered as fast as the encoder takes it: with
    // pacing, the last block waits until the clock is within a second of it.
    static const bool crossfades[] = {false, true};
    for (const bool crossfade : crossfades) {
        SCOPED_TRACE(crossfade);
        decodedDataBuffer paced;
        paced.setCrossfadeEnabled(crossfade);
        paced.setRealTimePacing(true);
        paced.registerEncoder(fakeEncoder(0), 44100, 2);
        drainingThread encoder(paced, fakeEncoder(0), 1u << 20, false);
        const samples block = pcmtest::noise(8820, 3);  // a tenth of a second of stereo
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 40; ++i) {
            deliver(paced, 44100, 2, block);
            paced.waitDrained();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only what reached the encoder counts: a cross-fader's delay line holds some back.
        const double reached = paced.pacedSeconds();
        EXPECT_GE(took, reached - 1.0 - 0.1);
        EXPECT_NEAR(crossfade ? 4.0 - g_config.xfade() : 4.0, reached, 0.01);
        encoder.stop();
        paced.unregisterEncoder(fakeEncoder(0));
    }
}

// The fade into a live source leaves the delay line empty. A source at real time has nothing
// ahead of the clock to refill it with: holding a second of it back would leave the encoders a
// second without audio (the air's hole), so all of it passes. A source with more waiting (a
// file, a live source that sent ahead) refills the line at once.
TEST_F(distributionBuffer, afterAFadeALiveSourceAtRealTimeReachesTheEncodersWhole) {
    static const struct {
        const char* name;
        bool realTime;         // delivered as the clock goes, nothing ahead; else as fast as it can
        double heldBackAtMost, heldBackAtLeast;  // seconds of the live three
    } cases[] = {
        {"a source at real time", true, 0.001, 0.0},
        {"a source with more waiting", false, 1.01, 0.99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decodedDataBuffer paced;
        paced.setCrossfadeEnabled(true);
        paced.setRealTimePacing(true);
        paced.registerEncoder(fakeEncoder(0), 44100, 2);
        drainingThread encoder(paced, fakeEncoder(0), 1u << 20, false);
        const samples block = pcmtest::noise(8820, 5);  // a tenth of a second of stereo
        for (int i = 0; i < 30; ++i) {  // the playlist, as fast as the road lets it
            deliver(paced, 44100, 2, block);
            paced.waitDrained();
        }
        const double before = paced.pacedSeconds();
        // Titles are timed by the delay the audio meets: the whole fade while the line is full.
        EXPECT_NEAR(1.0, paced.crossfadeDelaySeconds(), 0.001);
        paced.startCrossfade();
        paced.setSourceAhead(!c.realTime);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 30; ++i) {
            if (c.realTime) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
            deliver(paced, 44100, 2, block);
            paced.waitDrained();
        }
        const double heldBack = 3.0 - (paced.pacedSeconds() - before);
        EXPECT_LE(heldBack, c.heldBackAtMost);
        EXPECT_GE(heldBack, c.heldBackAtLeast);
        EXPECT_NEAR(c.realTime ? 0.0 : 1.0, paced.crossfadeDelaySeconds(), 0.001);
        encoder.stop();
        paced.unregisterEncoder(fakeEncoder(0));
    }
}

TEST_F(distributionBuffer, pacingEndsItsWaitAtTheStopFlag) {
    decodedDataBuffer paced;
    paced.setRealTimePacing(true);
    // Sixty seconds at once: the pacing would hold the next delivery for a minute.
    deliver(paced, 44100, 2, pcmtest::noise(44100 * 2 * 60, 4));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        setStopFlag(true);
    });
    const auto start = std::chrono::steady_clock::now();
    paced.waitDrained();
    stopper.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}
