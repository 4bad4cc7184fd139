// The MP3 encoder: set-up and its errors, demand_process (flush, output limits), the thread's
// log lines, measured output rate and statistics line.

#include <memory>
#include <stdexcept>
#include <string>

#include "audio/mp3Encoder.h"
#include "encoderTestSupport.h"
#include "pcmTestSupport.h"
#include "platform/encodedAudio.h"

using namespace enctest;

namespace {
// Feeds PCM to the MP3 encoder in two ways: directly, through setup and then demand_process or
// encodePlain, and as a running thread that createEncoderThread makes and deliver supplies.
// Results are judged by error text, by walking the encoded bytes as MPEG frames, and by log lines
// held in the fixture's m_log. The direct path needs setup before any encoding. The thread path
// needs the stop flag raised before join, and the encoder destroyed before the statistics line can
// be judged.
class mp3Encoder : public encoderFixture {};
} // namespace

TEST_F(mp3Encoder, setupRefusesSettingsWithTheKitsCode)
{
    // Each row breaks one setting and keeps the others acceptable, so the code in the text tells
    // which was refused: 1 sample rate, 2 channels, 3 bit rate, 4 quality, 5 mode.
    static const struct {
        int rate, channels, bitRate, quality, mode;
        const char* text;
    } cases[] = {
        {44000, 2, 128000, 0, 0, "mp3Setup Error opening mp3 encoder instance. code=1"},
        {96000, 2, 128000, 0, 0, "mp3Setup Error opening mp3 encoder instance. code=1"},
        {44100, 3, 128000, 0, 0, "mp3Setup Error opening mp3 encoder instance. code=2"},
        {44100, 0, 128000, 0, 0, "mp3Setup Error opening mp3 encoder instance. code=2"},
        {44100, 2, 0, 0, 0, "mp3Setup Error opening mp3 encoder instance. code=3"},
        {44100, 2, 128000, 7, 0, "mp3Setup Error opening mp3 encoder instance. code=4"},
        {44100, 2, 128000, 0, 5, "mp3Setup Error opening mp3 encoder instance. code=5"},
    };
    for (const auto& c : cases) {
        mp3enc enc(false, c.rate, c.channels, c.bitRate, c.quality, c.mode);
        EXPECT_EQ(c.text, errorText([&] { enc.setup(); })) << c.rate << "/" << c.channels;
    }
}

TEST_F(mp3Encoder, setupLogsTheLibraryInUseAndRoundedBitRates)
{
    mp3enc enc(false, 44100, 2, 127000, 0, 0);
    enc.setup();
    enc.setup(); // opens once
    EXPECT_TRUE(m_log.waitFor(enc.name() + " LAME MP3 encoder V3."));
    // A second opening by the repeated setup would log the version again and make this 2.
    EXPECT_EQ(1u, m_log.count(" LAME MP3 encoder V"));
    EXPECT_TRUE(m_log.contains('W', "[MP3ENC] Bit rate 127000 bit/s is not a Layer III rate at 44100 Hz; "
                                    "encoding at 128000 bit/s"));
    // It goes on, at the rounded rate.
    const std::vector<uint8_t> s = encodePlain(enc, pcmtest::tone(440, 44100, 2, 44100, 8000), 65536);
    std::vector<encodedAudio::frameInfo> frames;
    ASSERT_TRUE(encodedAudio::walkMpegFrames(s, frames));
    EXPECT_EQ(128000, frames.at(0).bitRate);
}

TEST_F(mp3Encoder, nameCarriesRateChannelsAndBitRate)
{
    mp3enc enc(false, 22050, 1, 64000, 0, 0);
    const std::string& n = enc.name();
    ASSERT_EQ(0u, n.find("[MP3ENC] "));
    EXPECT_NE(std::string::npos, n.find("/22050/1/64000"));
    // The text is 14 characters long, so finding it 14 before the end proves that nothing follows
    // the bit rate.
    EXPECT_EQ(n.size(), n.find("/22050/1/64000") + std::strlen("/22050/1/64000"));
}

TEST_F(mp3Encoder, demandProcessEncodesAndAnEmptyInputFlushes)
{
    mp3enc enc(false, 44100, 2, 128000, 0, 0);
    enc.setup();
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(0u, enc.demand_process(nullptr, 0, buf.data(), 65536)); // holds nothing yet

    // 0.1 s is less than the codec's delay: nothing may come out before the flush.
    const std::vector<int16_t> pcm = pcmtest::tone(440, 44100, 2, 4410, 8000);
    // The length is in bytes, not samples: 4,410 stereo frames are 8,820 samples or 17,640 bytes.
    unsigned total = enc.demand_process(pcm.data(), static_cast<unsigned>(pcm.size() * 2), buf.data(), 65536);
    std::vector<uint8_t> s(buf.begin(), buf.begin() + total);
    const unsigned flushed = enc.demand_process(nullptr, 0, buf.data(), 65536);
    EXPECT_GT(flushed, 0u);
    s.insert(s.end(), buf.begin(), buf.begin() + flushed);
    // The flush before this one drained the encoder, so a repeated flush has nothing left to give.
    EXPECT_EQ(0u, enc.demand_process(nullptr, 0, buf.data(), 65536));
    std::vector<encodedAudio::frameInfo> frames;
    ASSERT_TRUE(encodedAudio::walkMpegFrames(s, frames));
    // A frame here carries 1,152 samples per channel, so 4,410 need at least four frames (4,608);
    // three would hold only 3,456 and mean lost audio.
    EXPECT_GE(frames.size() * 1152, 4410u);

    // Block sizes do not change the stream.
    mp3enc a(false, 22050, 1, 64000, 0, 0), b(false, 22050, 1, 64000, 0, 0);
    a.setup();
    b.setup();
    const std::vector<int16_t> mono = pcmtest::tone(1000, 22050, 1, 22050 * 2, 8000);
    // Two encoders with equal settings are used because one instance carries state from call to
    // call, which would make a second run on it differ.
    EXPECT_EQ(encodePlain(a, mono, 65536), encodePlain(b, mono, 1000));
}

TEST_F(mp3Encoder, demandProcessOutputLimits)
{
    const std::vector<int16_t> pcm = pcmtest::tone(440, 44100, 2, 44100, 8000);
    const unsigned bytes = static_cast<unsigned>(pcm.size() * 2);
    std::vector<uint8_t> buf(65536);
    static const char* const exceeded = "demand_process output buffer exceeded";

    mp3enc enc(false, 44100, 2, 128000, 0, 0);
    enc.setup();
    EXPECT_EQ(exceeded, errorText([&] { enc.demand_process(pcm.data(), bytes, buf.data(), 0); }));
    // A limit of zero is refused for a flush too, not just when there is input.
    EXPECT_EQ(exceeded, errorText([&] { enc.demand_process(nullptr, 0, buf.data(), 0); }));
    // One second at 128 kbit/s is 16 kB: the kit fills the 1,000 bytes exactly while input
    // remains.
    EXPECT_EQ(exceeded, errorText([&] { enc.demand_process(pcm.data(), bytes, buf.data(), 1000); }));

    // Before set-up the kit has no instance.
    mp3enc raw(false, 44100, 2, 128000, 0, 0);
    // The output space is ample here, so the different text shows that the failure comes from the
    // absent set-up and not from the limit.
    EXPECT_EQ("demand_process Encoding failed",
              errorText([&] { raw.demand_process(pcm.data(), bytes, buf.data(), 65536); }));
}

TEST_F(mp3Encoder, threadLogsSetUpAndMeasuresItsRateAfterAMillionBytes)
{
    pcmtest::loadOptions("mp3encdebug=1");
    std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint("mp3", 44100, 2, 128000)));
    // The factory returns the base type; the cast reaches name() and also proves that an "mp3"
    // endpoint yields this encoder.
    mp3enc* enc = dynamic_cast<mp3enc*>(e.get());
    ASSERT_NE(nullptr, enc);
    e->start();
    EXPECT_TRUE(m_log.waitFor(enc->name() + " mp3 setup complete"));
    // contains does not wait, so this relies on the version being logged no later than the set-up
    // line awaited above.
    EXPECT_TRUE(m_log.contains('I', enc->name() + " LAME MP3 encoder V"));

    // 5 s are 882,000 bytes: not measured yet (and one more block makes sure all were encoded).
    const std::vector<int16_t> pcm = pcmtest::tone(1000, 44100, 2, 44100 * 8, 8000);
    deliver(std::vector<int16_t>(pcm.begin(), pcm.begin() + 44100 * 2 * 5), 44100, 2, 11025);
    // One stereo frame, 4 bytes, brings the total to 882,004, still short of a million.
    deliver(std::vector<int16_t>(pcm.begin(), pcm.begin() + 2), 44100, 2, 1);
    // -1 is the value read while no rate has been measured.
    EXPECT_EQ(-1.0, e->outputBuffer()->measuredRate());
    // Three more seconds add 529,200 bytes, for 1,411,204 in all, which passes the million.
    deliver(std::vector<int16_t>(pcm.begin(), pcm.begin() + 44100 * 2 * 3), 44100, 2, 11025);
    // The encoder thread sets the rate in its own time, so it is polled for and not read once.
    EXPECT_TRUE(waitFor([&] { return e->outputBuffer()->measuredRate() > 0; }));
    // The 3% margin allows 124,160 to 131,840 bit/s.
    EXPECT_NEAR(128000.0, e->outputBuffer()->measuredRate(), 128000.0 * 0.03);
    EXPECT_TRUE(m_log.contains('D', enc->name() + " wait cycles="));
    EXPECT_TRUE(m_log.contains('D', " bytes_loaded_from_link="));
    // The flag has to be up before join, which waits for the thread to end.
    setStopFlag(true);
    e->join();
    EXPECT_TRUE(m_log.waitFor(enc->name() + " Exiting encoder thread"));
    // A copy, because enc points into the object that reset destroys on the next line.
    const std::string name = enc->name();
    e.reset();
    EXPECT_TRUE(m_log.waitFor(name + " bIn="));
    // Matching just the leading digits leaves room for a small deviation: 127,900 and 128,100 both
    // fit.
    EXPECT_TRUE(m_log.contains('I', " bps=12"));
    pcmtest::resetOptions();
}

TEST_F(mp3Encoder, noStatisticsLineWithoutConsumedPcm)
{
    std::string name;
    {
        std::unique_ptr<abstractEncoder> e(createEncoderThread(endpoint("mp3", 44100, 2, 128000)));
        // The name is copied out because it is needed after the encoder is gone at the end of this
        // block.
        name = dynamic_cast<mp3enc*>(e.get())->name();
        e->start();
        EXPECT_TRUE(m_log.waitFor(name + " mp3 setup complete"));
        setStopFlag(true);
        e->join();
    }
    EXPECT_TRUE(m_log.waitFor(name + " Exiting encoder thread"));
    // Before checking that a line is absent, the log is flushed; a line still on its way would
    // otherwise be missed and the test would pass wrongly.
    m_log.flush();
    EXPECT_FALSE(m_log.contains('I', name + " bIn="));
}
