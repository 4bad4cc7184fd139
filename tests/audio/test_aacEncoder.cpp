// The AAC encoder: object type and channel mode choice, set-up errors, HE-AAC falling back to
// AAC-LC, demand_process, and the thread leaving the measured rate alone.

#include <memory>
#include <stdexcept>
#include <string>

#include "audio/aacEncoder.h"
#include "encoderTestSupport.h"
#include "pcmTestSupport.h"
#include "platform/encodedAudio.h"

using namespace enctest;

namespace {
// Adds nothing to the base; TEST_F takes its suite name from this class, and m_log comes from
// encoderFixture.
class aacEncoder : public encoderFixture {};
} // namespace

TEST(aacChoice, objectTypeFollowsTheBitRate)
{
    // The rows sit on both sides of each switch: 40999 still gives 29 and 41000 gives 5, 80999
    // gives 5 and 81000 gives 2. A bit rate of 0 falls in the lowest range.
    static const struct {
        int bitRate, type;
    } cases[] = {
        {0, 29},     {32000, 29}, {40999, 29}, {41000, 5},  {64000, 5},
        {80999, 5},  {81000, 2},  {96000, 2},  {320000, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type, aacObjectType(c.bitRate)) << c.bitRate;
}

TEST(aacChoice, channelModeFollowsTheChannelCount)
{
    // The mode depends on the object type only for stereo here: 32000 bit/s gives type 29 and mode
    // 64, while 64000 gives type 5 and mode 2. Eight channels map to 7, and counts without a mode
    // (0, 7, 9) give 0.
    static const struct {
        int channels, bitRate, mode;
    } cases[] = {
        {1, 32000, 1}, {2, 32000, 64}, {2, 64000, 2}, {2, 96000, 2}, {3, 96000, 3}, {4, 96000, 4},
        {5, 96000, 5}, {6, 96000, 6},  {8, 96000, 7}, {0, 96000, 0}, {7, 96000, 0}, {9, 96000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.mode, aacChannelMode(c.channels, aacObjectType(c.bitRate))) << c.channels << "@" << c.bitRate;
}

TEST_F(aacEncoder, setupRefusesWhatTheKitCannotEncode)
{
    // Each row spoils one value of a usable set-up. Three and six channels do have a mode in
    // aacChannelMode, yet setup must still refuse them.
    static const struct {
        int rate, channels, bitRate;
    } cases[] = {
        {44000, 2, 96000}, {0, 2, 96000}, {192000, 2, 96000}, {44100, 3, 96000},
        {44100, 6, 96000}, {44100, 7, 96000}, {44100, 0, 96000}, {44100, 2, 0},
    };
    for (const auto& c : cases) {
        aacenc enc(false, c.rate, c.channels, c.bitRate);
        EXPECT_EQ("[AAC] Error opening AAC encoder instance", errorText([&] { enc.setup(); }))
            << c.rate << "/" << c.channels << "/" << c.bitRate;
    }
}

TEST_F(aacEncoder, heAacChoicesAreEncodedAsAacLcWithOneWarning)
{
    static const struct {
        int bitRate, channels;
        const char* warning;
    } cases[] = {
        {64000, 2, "[AAC] HE-AAC is not available here: the stream is encoded as AAC-LC at 64000 bit/s"},
        {32000, 2, "[AAC] HE-AAC v2 is not available here: the stream is encoded as AAC-LC at 32000 bit/s"},
        {32000, 1, "[AAC] HE-AAC v2 is not available here: the stream is encoded as AAC-LC at 32000 bit/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        aacenc enc(false, 44100, c.channels, c.bitRate);
        enc.setup();
        // A second setup must neither repeat the warning nor stop the encoder from working.
        enc.setup();
        const std::vector<uint8_t> s = encodePlain(enc, pcmtest::tone(440, 44100, c.channels, 44100, 8000), 65536);
        std::vector<encodedAudio::frameInfo> frames;
        ASSERT_TRUE(encodedAudio::walkAdtsFrames(s, frames));
        ASSERT_FALSE(frames.empty());
        // ADTS stores the object type less one, so AAC-LC, type 2, reads as 1.
        EXPECT_EQ(1, frames[0].profile);
        EXPECT_EQ(c.channels, frames[0].channels);
        EXPECT_TRUE(m_log.waitFor(c.warning));
        // waitFor returns at the first match; the flush lets a second warning arrive before the
        // count.
        m_log.flush();
        EXPECT_EQ(1u, m_log.count(c.warning));
        // The last two rows expect the same text, so a line left over would make the next count 2.
        m_log.clear();
    }
    // 96000 bit/s chooses type 2 from the start, so there is nothing to fall back from.
    aacenc lc(false, 44100, 2, 96000);
    lc.setup();
    m_log.flush();
    EXPECT_EQ(0u, m_log.count("is not available here"));
}

TEST_F(aacEncoder, demandProcessEncodesAndAnEmptyInputFlushes)
{
    aacenc enc(false, 48000, 2, 128000);
    enc.setup();
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(0u, enc.demand_process(nullptr, 0, buf.data(), 65536));
    const std::vector<int16_t> pcm = pcmtest::tone(1000, 48000, 2, 48000, 8000);
    const unsigned first = enc.demand_process(pcm.data(), static_cast<unsigned>(pcm.size() * 2), buf.data(), 65536);
    // Copied out now because the flush below writes into the same buffer.
    std::vector<uint8_t> s(buf.begin(), buf.begin() + first);
    const unsigned flushed = enc.demand_process(nullptr, 0, buf.data(), 65536);
    EXPECT_GT(flushed, 0u);
    s.insert(s.end(), buf.begin(), buf.begin() + flushed);
    // The first flush emptied the encoder, so another has nothing to give.
    EXPECT_EQ(0u, enc.demand_process(nullptr, 0, buf.data(), 65536));
    std::vector<encodedAudio::frameInfo> frames;
    ASSERT_TRUE(encodedAudio::walkAdtsFrames(s, frames));
    // 48000 / 1024 is 46 whole frames with 896 samples over; the extra one requires the flush to
    // deliver that tail.
    EXPECT_GE(frames.size(), 48000u / 1024u + 1);

    // Block sizes do not change the stream.
    aacenc a(false, 22050, 1, 48000), b(false, 22050, 1, 48000);
    a.setup();
    b.setup();
    const std::vector<int16_t> mono = pcmtest::tone(500, 22050, 1, 22050, 8000);
    // The tone is 22050 samples, 44100 bytes: 61440 takes it whole, 998 cuts it into many pieces.
    EXPECT_EQ(encodePlain(a, mono, 61440), encodePlain(b, mono, 998));
}

TEST_F(aacEncoder, demandProcessOutputLimits)
{
    const std::vector<int16_t> pcm = pcmtest::tone(440, 44100, 2, 44100, 8000);
    const unsigned bytes = static_cast<unsigned>(pcm.size() * 2);
    std::vector<uint8_t> buf(65536);
    static const char* const overflow = "demand_process output buffer overflow";
    aacenc enc(false, 44100, 2, 96000);
    enc.setup();
    // The buffer really has 65536 bytes and only the stated size is small, so the error must come
    // from the size check. One second at 96000 bit/s is about 12000 bytes, far above the 500 tried
    // last.
    EXPECT_EQ(overflow, errorText([&] { enc.demand_process(pcm.data(), bytes, buf.data(), 0); }));
    EXPECT_EQ(overflow, errorText([&] { enc.demand_process(nullptr, 0, buf.data(), 0); }));
    EXPECT_EQ(overflow, errorText([&] { enc.demand_process(pcm.data(), bytes, buf.data(), 500); }));

    aacenc raw(false, 44100, 2, 96000); // not set up
    EXPECT_EQ("demand_process encoding failure",
              errorText([&] { raw.demand_process(pcm.data(), bytes, buf.data(), 65536); }));
}

TEST_F(aacEncoder, threadEncodesAndNeverSetsTheMeasuredRate)
{
    std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint("aacp", 44100, 2, 96000)));
    e->start();
    EXPECT_TRUE(m_log.waitFor("[AAC] AAC setup complete"));
    // 7 s: more than the million bytes after which the MP3 encoder measures.
    deliver(pcmtest::tone(1000, 44100, 2, 44100 * 7, 8000), 44100, 2, 44100);
    // Seven seconds at 96000 bit/s make 84000 bytes; waiting for nine tenths, 75600, leaves room
    // for audio the encoder still holds.
    EXPECT_TRUE(waitFor([&] { return e->outputBuffer()->fill() > 7 * 96000 / 8 * 9 / 10; }));
    EXPECT_EQ(-1.0, e->outputBuffer()->measuredRate());
    // The flag goes up before join, which waits for the thread to end.
    setStopFlag(true);
    e->join();
    EXPECT_TRUE(m_log.waitFor("[AAC] Exiting encoder thread"));
    std::vector<encodedAudio::frameInfo> frames;
    // Read after join, when the thread can no longer add to the buffer.
    EXPECT_TRUE(encodedAudio::walkAdtsFrames(readAll(*e->outputBuffer()), frames));
}
