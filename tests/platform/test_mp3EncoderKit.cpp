/*
 * Exercises the MP3 encoder kit through its C-style calls: opening with settings, asking for the
 * frame size, feeding interleaved float values, flushing and reading library details. Most tests
 * open an instance with openKit, feed it a generated tone through encodeAll and walk the resulting
 * bytes frame by frame. The in/out count is what ties the calls together: the kit lowers it by
 * what it took, and the caller moves its read position by the difference. A null input with a
 * count of zero asks for a flush, which has to come last for a stream to be complete.
 */
#include "platform/mp3EncoderKit.h"
#include "common/logCapture.h"
#include "platform/encodedAudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace encodedAudio;

namespace
{
using instancePtr = mp3EncoderHandle;

// A refused open is recorded as a failure but does not stop the test, so the returned handle can
// be empty. The handle takes ownership of the instance.
instancePtr openKit(int rate, int bitRate, int channels, int quality = 0, int mode = 0)
{
    MP3ENC_Instance* cell = nullptr;
    EXPECT_EQ(0, MP3ENC_Open(&cell, rate, bitRate, channels, quality, mode));
    return instancePtr(cell);
}

// Feeds the values the way the encoder thread does (a load offered until the kit took it all),
// then flushes; output capacity per call as given.
std::vector<uint8_t> encodeAll(MP3ENC_Instance* inst, const std::vector<float>& in, size_t load,
                               uint32_t capacity)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(capacity);
    uint32_t next = 0;
    for (size_t pos = 0; pos < in.size();)
    {
        // The last load is cut to what remains: 88200 values with a load of 32768 are offered as
        // 32768, 32768 and 22664.
        uint32_t pending = static_cast<uint32_t>(std::min(load, in.size() - pos));
        while (pending > 0)
        {
            // The call overwrites pending with the count it left, so the old value is kept to work
            // out how many values were consumed.
            const uint32_t before = pending;
            uint32_t produced = 0;
            EXPECT_EQ(0, MP3ENC_EncodeFrame(inst, in.data() + pos, &pending, &next, capacity,
                                            buf.data(), &produced));
            EXPECT_LE(produced, capacity);
            out.insert(out.end(), buf.begin(), buf.begin() + produced);
            pos += before - pending;
            // A call may take no input while it still hands out held bytes, which is normal with a
            // small capacity. Only a call that does neither would repeat forever, so that alone
            // ends the loop.
            if (before == pending && produced == 0)
            {
                ADD_FAILURE() << "kit made no progress";
                return out;
            }
        }
    }
    // One flush call can return no more than capacity bytes, so flushing repeats until a call
    // produces nothing.
    for (;;)
    {
        uint32_t zero = 0, produced = 0;
        EXPECT_EQ(0, MP3ENC_EncodeFrame(inst, nullptr, &zero, &next, capacity, buf.data(),
                                        &produced));
        if (produced == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
    }
    return out;
}
}

TEST(mp3EncoderKit, refusesSettingsWithItsCodes)
{
    struct entry
    {
        int rate, bitRate, channels, quality, mode, code;
    };
    // Each row spoils a single setting and keeps the others acceptable, so the code returned can
    // only stem from that one.
    static const entry cases[] = {
        {44000, 128000, 2, 0, 0, MP3ENC_ERR_SAMPLERATE},
        {96000, 128000, 2, 0, 0, MP3ENC_ERR_SAMPLERATE},
        {0, 128000, 2, 0, 0, MP3ENC_ERR_SAMPLERATE},
        {44100, 128000, 0, 0, 0, MP3ENC_ERR_CHANNELS},
        {44100, 128000, 3, 0, 0, MP3ENC_ERR_CHANNELS},
        {44100, 0, 2, 0, 0, MP3ENC_ERR_BITRATE},
        {44100, -64000, 2, 0, 0, MP3ENC_ERR_BITRATE},
        {44100, 128000, 2, 4, 0, MP3ENC_ERR_QUALITY},
        {44100, 128000, 2, -1, 0, MP3ENC_ERR_QUALITY},
        {44100, 128000, 2, 0, 2, MP3ENC_ERR_MODE},
        {44100, 128000, 1, 0, -1, MP3ENC_ERR_MODE},
    };
    for (const entry& e : cases)
    {
        MP3ENC_Instance* cell = nullptr;
        EXPECT_EQ(e.code, MP3ENC_Open(&cell, e.rate, e.bitRate, e.channels, e.quality, e.mode))
            << e.rate << "/" << e.channels << "/" << e.bitRate << " q" << e.quality << " m"
            << e.mode;
        // A refused open must leave the caller's pointer null, so there is nothing to close
        // afterwards.
        EXPECT_EQ(nullptr, cell);
    }
    instancePtr held = openKit(44100, 128000, 2);
    // The cell already holds an instance, which Open must refuse rather than overwrite. The handle
    // still owns that instance, as cell is only a copy of the pointer.
    MP3ENC_Instance* cell = held.get();
    EXPECT_EQ(MP3ENC_ERR_ARGUMENT, MP3ENC_Open(&cell, 44100, 128000, 2, 0, 0));
    EXPECT_EQ(MP3ENC_ERR_ARGUMENT, MP3ENC_Open(nullptr, 44100, 128000, 2, 0, 0));
}

TEST(mp3EncoderKit, everyQualityAndModeOfTheTableOpens)
{
    // Runs through 4 qualities, 2 modes and 2 channel counts, 16 instances in all. Each handle is
    // a temporary that ends with its statement, so the instances do not pile up.
    for (int quality = 0; quality <= 3; ++quality)
        for (int mode = 0; mode <= 1; ++mode)
            for (int channels = 1; channels <= 2; ++channels)
                EXPECT_NE(nullptr, openKit(32000, 96000, channels, quality, mode).get());
}

TEST(mp3EncoderKit, initReportsOneFrameOfInterleavedValues)
{
    struct entry
    {
        int rate, channels, bitRate;
        uint32_t values;
    };
    // The counts are samples per frame times channels: 1152 samples from 32000 Hz up and 576
    // below. Stereo at 44100 Hz gives 2304, stereo at 24000 Hz gives 1152.
    static const entry cases[] = {
        {44100, 2, 128000, 2304}, {48000, 1, 64000, 1152}, {22050, 1, 64000, 576},
        {24000, 2, 64000, 1152},  {8000, 2, 16000, 1152},  {11025, 1, 32000, 576},
    };
    for (const entry& e : cases)
    {
        instancePtr k = openKit(e.rate, e.bitRate, e.channels);
        uint32_t next = 0;
        ASSERT_EQ(0, MP3ENC_Init(k.get(), &next));
        EXPECT_EQ(e.values, next) << e.rate << "/" << e.channels;
    }
}

TEST(mp3EncoderKit, takesFromTheFrontAndLowersTheOfferedCount)
{
    instancePtr k = openKit(44100, 128000, 2);
    const std::vector<float> in = toFloat(tone(440, 44100, 2, 0.5));
    std::vector<uint8_t> out(65536);
    uint32_t next = 0, produced = 0;

    uint32_t offered = 1000; // less than a frame: all taken, 1304 still missing
    ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), in.data(), &offered, &next, 65536, out.data(),
                                    &produced));
    EXPECT_EQ(0u, offered);
    EXPECT_EQ(1304u, next);

    offered = 10000; // completes the frame: only the missing 1304 are taken
    // The read position skips the 1000 values the first call consumed; offering them again would
    // duplicate audio.
    ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), in.data() + 1000, &offered, &next, 65536,
                                    out.data(), &produced));
    EXPECT_EQ(10000u - 1304u, offered);
    // With the frame complete and nothing carried over, the kit asks for a whole frame again.
    EXPECT_EQ(2304u, next);
}

TEST(mp3EncoderKit, streamIsConstantBitRateFramesAtTheInputRateWithoutTags)
{
    struct entry
    {
        int rate, channels, bitRate;
    };
    static const entry cases[] = {
        {44100, 2, 128000}, {22050, 1, 64000}, {48000, 2, 320000}, {16000, 1, 32000},
        {8000, 1, 8000},
    };
    for (const entry& e : cases)
    {
        instancePtr k = openKit(e.rate, e.bitRate, e.channels);
        const std::vector<float> in = toFloat(tone(440, e.rate, e.channels, 2.0));
        const std::vector<uint8_t> s = encodeAll(k.get(), in, 32768, 65536);
        std::vector<frameInfo> frames;
        ASSERT_TRUE(walkMpegFrames(s, frames)) << e.rate << ": stops after " << frames.size();
        ASSERT_FALSE(frames.empty());
        for (const frameInfo& f : frames)
        {
            ASSERT_EQ(e.bitRate, f.bitRate);
            ASSERT_EQ(e.rate, f.sampleRate);
            ASSERT_EQ(e.channels, f.channels);
        }
        // No Xing/Info frame at the start and no ID3 tag at either end.
        EXPECT_FALSE(contains(s, "Xing"));
        EXPECT_FALSE(contains(s, "Info"));
        EXPECT_FALSE(contains(s, "ID3"));
        // An ID3v1 tag fills the last 128 bytes of a file and starts with TAG, so that is the one
        // place to look.
        EXPECT_NE(0, std::memcmp(s.data() + s.size() - 128, "TAG", 3));
        // Two seconds of audio, at least, and not more than some frames of delay and padding.
        const double perFrame = (e.rate >= 32000 ? 1152.0 : 576.0) / e.rate;
        // At 44100 Hz a frame lasts about 26.1 ms, so two seconds need at least 77 frames, and the
        // upper bound admits 80.
        EXPECT_GE(frames.size() * perFrame, 2.0);
        EXPECT_LE(frames.size() * perFrame, 2.0 + 4 * perFrame);
    }
}

TEST(mp3EncoderKit, aBitRateBetweenLayerThreeRatesIsRounded)
{
    struct entry
    {
        int rate, bitRate, expected;
    };
    // The first two rows go to the nearest rate, one upwards and one downwards. The third lies
    // above 160000, the highest Layer III rate at 22050 Hz, and ends up there.
    static const entry cases[] = {
        {44100, 127000, 128000}, {44100, 130000, 128000}, {22050, 200000, 160000},
    };
    testLog::capture log;
    for (const entry& e : cases)
    {
        instancePtr k = openKit(e.rate, e.bitRate, 2);
        ASSERT_NE(nullptr, k.get());
        // Checked before any value is encoded, so the message has to come from opening the
        // instance.
        EXPECT_TRUE(log.contains('W', "[MP3ENC] Bit rate " + std::to_string(e.bitRate) +
                                          " bit/s is not a Layer III rate at " +
                                          std::to_string(e.rate) + " Hz; encoding at " +
                                          std::to_string(e.expected) + " bit/s"));
        const std::vector<uint8_t> s = encodeAll(k.get(), toFloat(tone(440, e.rate, 2, 0.5)),
                                                 32768, 65536);
        std::vector<frameInfo> frames;
        ASSERT_TRUE(walkMpegFrames(s, frames));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(e.expected, frames.front().bitRate) << e.bitRate;
    }
}

TEST(mp3EncoderKit, outputBoundedByCapacityLosesNothing)
{
    const std::vector<float> in = toFloat(tone(1000, 44100, 2, 1.0));
    testLog::capture log;
    instancePtr a = openKit(44100, 128000, 2);
    instancePtr b = openKit(44100, 128000, 2);
    const std::vector<uint8_t> wide = encodeAll(a.get(), in, 32768, 65536);
    // A frame at 128000 bit/s and 44100 Hz has about 417 bytes, so 7 bytes a call spreads it over
    // some 60 calls. Separate instances with the same settings make the two streams comparable
    // byte for byte.
    const std::vector<uint8_t> narrow = encodeAll(b.get(), in, 32768, 7);
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(wide, narrow);
    log.flush();
    EXPECT_EQ(0u, log.count("[MP3ENC] Bit rate")); // an exact rate is not rounded
}

TEST(mp3EncoderKit, flushEmitsWhatIsHeldThenNothing)
{
    instancePtr k = openKit(44100, 128000, 2);
    std::vector<uint8_t> out(65536);
    uint32_t next = 0, produced = 0, zero = 0;
    // Nothing encoded yet: a flush produces nothing.
    ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), nullptr, &zero, &next, 65536, out.data(), &produced));
    EXPECT_EQ(0u, produced);

    const std::vector<float> in = toFloat(tone(440, 44100, 2, 0.1));
    std::vector<uint8_t> stream;
    // A tenth of a second in stereo is 8820 values, more than one frame, so the loop offers the
    // rest again until the kit has taken it all.
    uint32_t offered = static_cast<uint32_t>(in.size());
    size_t pos = 0;
    while (offered)
    {
        const uint32_t before = offered;
        ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), in.data() + pos, &offered, &next, 65536,
                                        out.data(), &produced));
        stream.insert(stream.end(), out.begin(), out.begin() + produced);
        pos += before - offered;
    }
    // 0.1 s is less than LAME's delay: the flush must bring the whole stream.
    ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), nullptr, &zero, &next, 65536, out.data(), &produced));
    // The capacity is large enough for a single flush to deliver everything, which the empty flush
    // further down confirms.
    EXPECT_GT(produced, 0u);
    stream.insert(stream.end(), out.begin(), out.begin() + produced);
    std::vector<frameInfo> frames;
    EXPECT_TRUE(walkMpegFrames(stream, frames));
    // Halving the value count gives samples per channel: 4410 of them need at least 4 frames of
    // 1152.
    EXPECT_GE(frames.size() * 1152, in.size() / 2);
    ASSERT_EQ(0, MP3ENC_EncodeFrame(k.get(), nullptr, &zero, &next, 65536, out.data(), &produced));
    EXPECT_EQ(0u, produced);

    // The instance goes on encoding after a flush.
    const std::vector<uint8_t> more = encodeAll(k.get(), in, 32768, 65536);
    // Emptied so that the frames found below can only belong to the second stream.
    frames.clear();
    EXPECT_TRUE(walkMpegFrames(more, frames));
    EXPECT_FALSE(frames.empty());
}

TEST(mp3EncoderKit, libraryInformationNamesTheLibraryInUse)
{
    MP3ENC_LibInfo info;
    // Filling the structure with a non-zero byte means that a terminator found later was written
    // by the call, not left over from the stack.
    std::memset(&info, 'x', sizeof(info));
    MP3ENC_GetLibInfo(&info);
    EXPECT_STREQ("LAME", MP3ENC_LibraryName());
    EXPECT_EQ('3', info.version[0]) << info.version; // LAME 3.x
    EXPECT_NE(nullptr, std::memchr(info.version, 0, sizeof(info.version)));
    // Has to stop the test on failure, because strlen below would run past the field without a
    // terminator.
    ASSERT_NE(nullptr, std::memchr(info.date, 0, sizeof(info.date)));
    EXPECT_EQ(10u, std::strlen(info.date)) << info.date;
    // Ten characters with a dash at index 4 fit a date written like 2020-01-31.
    EXPECT_EQ('-', info.date[4]);
}
