/*
 * Drives the AAC encoder kit through its C calls and checks status codes, the count of values
 * taken, ADTS output and log lines. A kit goes through create, open, encode and close, with the
 * same pointer cell handed to each step but encode. Most tests get an opened kit from openKit,
 * push a float tone through encodeAll, and split the returned bytes into frames with
 * walkAdtsFrames. Encoding with null input and a count of zero is the flush, repeated until it
 * yields no bytes. Kits are owned by a handle, so a test that checks what closing does ends the
 * handle's scope before it reads the log.
 */
#include "platform/aacEncoderKit.h"
#include "common/logCapture.h"
#include "platform/encodedAudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace encodedAudio;

namespace
{
using instancePtr = aacEncoderHandle;

// Settings travel as ten plain words, so position is everything: word 0 is the object type, 1 the
// bit rate, 4 the channel mode, 5 the sample rate and 8 the frame length, fixed at 1024 here.
std::vector<uint32_t> block(uint32_t objectType, uint32_t bitRate, uint32_t mode, uint32_t rate)
{
    return {objectType, bitRate, 0, 2, mode, rate, 2, 0, 1024, 0};
}

instancePtr openKit(uint32_t rate, uint32_t bitRate, uint32_t mode, uint32_t* frameLength,
                    uint32_t objectType = 2)
{
    // EXPECT is used because a gtest ASSERT cannot return from a function with a result. A failed
    // create or open is therefore reported but still returns, and a caller must be ready for an
    // empty handle.
    MPEG4ENC_Instance* h = nullptr;
    const std::vector<uint32_t> b = block(objectType, bitRate, mode, rate);
    EXPECT_EQ(0, MPEG4ENC_Create(&h, b.data()));
    EXPECT_EQ(0, MPEG4ENC_Open(&h, frameLength));
    return instancePtr(h);
}

// Offers at most one frame per call, the way the encoder thread does, then flushes.
std::vector<uint8_t> encodeAll(MPEG4ENC_Instance* h, const std::vector<float>& in,
                               uint32_t capacity, uint32_t initialFrame)
{
    std::vector<uint8_t> out, buf(capacity);
    // Both an input and a result: each encode call rewrites it, and the new value limits the next
    // offer. The kit may lower it but not raise it above the initial frame.
    uint32_t frameLength = initialFrame;
    for (size_t pos = 0; pos < in.size();)
    {
        // The tail is offered short. With 44100 values and a length staying at 2048, 21 full
        // offers cover 43008 values and the 22nd offers 1092.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(frameLength, in.size() - pos));
        uint32_t taken = 0, produced = 0, held = 0;
        EXPECT_EQ(0, MPEG4ENC_Encode(h, in.data() + pos, n, &taken, &frameLength, buf.data(),
                                     capacity, &produced, &held));
        EXPECT_LE(produced, capacity);
        EXPECT_LE(frameLength, initialFrame) << "frame length grew";
        EXPECT_LE(taken, n);
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
        pos += taken;
        // Taking nothing is fine while held output is still being handed out, which happens with a
        // small capacity. Only a call that neither takes nor produces is a stall, and without this
        // exit the loop would spin forever.
        if (taken == 0 && produced == 0)
        {
            ADD_FAILURE() << "kit made no progress";
            return out;
        }
    }
    // One flush call returns at most capacity bytes, so the drain goes on until a call produces
    // none. Stopping after the first would cut the end off the stream.
    for (;;)
    {
        uint32_t taken = 0, produced = 0, held = 0;
        EXPECT_EQ(0, MPEG4ENC_Encode(h, nullptr, 0, &taken, &frameLength, buf.data(), capacity,
                                     &produced, &held));
        if (produced == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
    }
    return out;
}
}

TEST(aacEncoderKit, refusesSettingsWithItsCodes)
{
    struct entry
    {
        std::vector<uint32_t> settings;
        int code;
    };
    // Each row spoils one value of the accepted set 2, 96000, mode 2, 44100, so the code returned
    // can only be about that value. The last row is spelled out because block() has no parameter
    // for the frame length, here 960.
    const entry cases[] = {
        {block(3, 96000, 2, 44100), MPEG4ENC_ERR_OBJECT_TYPE},
        {block(0, 96000, 2, 44100), MPEG4ENC_ERR_OBJECT_TYPE},
        {block(2, 0, 2, 44100), MPEG4ENC_ERR_BITRATE},
        {block(2, 96000, 0, 44100), MPEG4ENC_ERR_CHANNEL_MODE},  // 7 or 9+ channels
        {block(2, 96000, 3, 44100), MPEG4ENC_ERR_CHANNEL_MODE},  // 3 channels
        {block(2, 96000, 6, 44100), MPEG4ENC_ERR_CHANNEL_MODE},  // 6 channels
        {block(2, 96000, 2, 44000), MPEG4ENC_ERR_SAMPLERATE},
        {block(2, 96000, 2, 0), MPEG4ENC_ERR_SAMPLERATE},
        {block(2, 96000, 2, 192000), MPEG4ENC_ERR_SAMPLERATE},
        {{2, 96000, 0, 2, 2, 44100, 2, 0, 960, 0}, MPEG4ENC_ERR_FRAME},
    };
    for (const entry& e : cases)
    {
        MPEG4ENC_Instance* h = nullptr;
        EXPECT_EQ(e.code, MPEG4ENC_Create(&h, e.settings.data()))
            << e.settings[0] << " " << e.settings[1] << " " << e.settings[4] << " "
            << e.settings[5];
        // A refused create must leave the cell null, so there is nothing to close afterwards.
        EXPECT_EQ(nullptr, h);
    }
    MPEG4ENC_Instance* h = nullptr;
    uint32_t frameLength = 0;
    EXPECT_EQ(MPEG4ENC_ERR_ARGUMENT, MPEG4ENC_Open(&h, &frameLength)); // nothing created
    EXPECT_EQ(MPEG4ENC_ERR_ARGUMENT, MPEG4ENC_Create(&h, nullptr));
}

TEST(aacEncoderKit, encodeBeforeOpenFails)
{
    MPEG4ENC_Instance* h = nullptr;
    const std::vector<uint32_t> b = block(2, 96000, 2, 44100);
    // ASSERT, because the encode call below needs a real instance: the failure it expects must
    // come from the skipped open and not from a null kit.
    ASSERT_EQ(0, MPEG4ENC_Create(&h, b.data()));
    float in[2048] = {};
    uint32_t taken = 0, frameLength = 2048, produced = 0, held = 0;
    uint8_t out[64];
    EXPECT_NE(0, MPEG4ENC_Encode(h, in, 2048, &taken, &frameLength, out, sizeof(out), &produced,
                                 &held));
    // Close takes the address of the pointer and clears it, which is what makes the second call
    // below harmless.
    MPEG4ENC_Close(&h);
    EXPECT_EQ(nullptr, h);
    MPEG4ENC_Close(&h); // a cleared cell is ignored
}

TEST(aacEncoderKit, heAacObjectTypesOpenAsAacLc)
{
    static const uint32_t types[] = {5, 29};
    for (uint32_t t : types)
    {
        uint32_t frameLength = 0;
        // Type 29 is paired with mode 64 and type 5 with mode 2, yet both must give two-channel
        // frames. The ADTS profile field is the object type minus one, so AAC-LC, type 2, reads as
        // 1.
        instancePtr k = openKit(44100, 32000, t == 29 ? 64 : 2, &frameLength, t);
        ASSERT_NE(nullptr, k.get());
        const std::vector<uint8_t> s =
            encodeAll(k.get(), toFloat(tone(440, 44100, 2, 0.5)), 65535, frameLength);
        std::vector<frameInfo> frames;
        ASSERT_TRUE(walkAdtsFrames(s, frames));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(1, frames.front().profile); // AAC-LC
        EXPECT_EQ(2, frames.front().channels);
    }
}

TEST(aacEncoderKit, frameLengthIs1024ValuesPerChannel)
{
    struct entry
    {
        uint32_t rate, mode, frameLength;
    };
    // The length counts values over all channels, so stereo gives 1024 * 2 = 2048 and mono 1024,
    // whatever the sample rate.
    static const entry cases[] = {{44100, 2, 2048}, {48000, 1, 1024}, {8000, 1, 1024}, {96000, 2, 2048}};
    for (const entry& e : cases)
    {
        uint32_t frameLength = 0;
        instancePtr k = openKit(e.rate, 64000, e.mode, &frameLength);
        EXPECT_EQ(e.frameLength, frameLength) << e.rate;
    }
}

TEST(aacEncoderKit, takesNoMoreThanCompletesTheFrame)
{
    uint32_t frameLength = 0;
    instancePtr k = openKit(44100, 96000, 2, &frameLength);
    const std::vector<float> in = toFloat(tone(440, 44100, 2, 0.2));
    std::vector<uint8_t> out(65535);
    uint32_t taken = 0, produced = 0, held = 0, fl = frameLength;
    // 1500 values do not fill a stereo frame of 2048, so all are taken. The second call offers
    // 2048 but only 2048 - 1500 = 548 are needed, and the caller must offer the other 1500 again.
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), in.data(), 1500, &taken, &fl, out.data(), 65535,
                                 &produced, &held));
    EXPECT_EQ(1500u, taken);
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), in.data() + 1500, 2048, &taken, &fl, out.data(), 65535,
                                 &produced, &held));
    EXPECT_EQ(548u, taken);
    EXPECT_EQ(2048u, fl);
}

TEST(aacEncoderKit, everyPacketCarriesAnAdtsHeaderOfItsFormat)
{
    struct entry
    {
        uint32_t rate, bitRate, mode;
        int channels;
    };
    static const entry cases[] = {
        {44100, 96000, 2, 2}, {48000, 128000, 2, 2}, {22050, 48000, 1, 1}, {8000, 16000, 1, 1},
    };
    for (const entry& e : cases)
    {
        uint32_t frameLength = 0;
        instancePtr k = openKit(e.rate, e.bitRate, e.mode, &frameLength);
        const double seconds = 1.0;
        const std::vector<uint8_t> s = encodeAll(
            k.get(), toFloat(tone(440, static_cast<int>(e.rate), e.channels, seconds)), 65535,
            frameLength);
        std::vector<frameInfo> frames;
        ASSERT_TRUE(walkAdtsFrames(s, frames)) << e.rate << ": stops after " << frames.size();
        for (const frameInfo& f : frames)
        {
            ASSERT_EQ(static_cast<int>(e.rate), f.sampleRate);
            ASSERT_EQ(e.channels, f.channels);
            ASSERT_EQ(1, f.profile);
        }
        // Every input frame comes out, plus the codec's delay; the average rate is near the
        // bit rate asked for.
        const double frames1s = e.rate * seconds / 1024.0;
        // At 44100 Hz one second is 43.07 frames, so 43 to 46 are accepted.
        EXPECT_GE(frames.size(), static_cast<size_t>(frames1s));
        EXPECT_LE(frames.size(), static_cast<size_t>(frames1s) + 3);
        // The 7 header bytes of each frame are not codec payload and are taken off first. The rest
        // is divided by the time the frames cover, not by the tone's length: 46 frames at 44100 Hz
        // last 1.068 s. For 96000 bit/s the result may lie between 72000 and 120000.
        const double bps = 8.0 * (s.size() - 7.0 * frames.size()) * e.rate / (1024.0 * frames.size());
        EXPECT_NEAR(e.bitRate, bps, 0.25 * e.bitRate) << e.rate;
    }
}

TEST(aacEncoderKit, outputBoundedByCapacityLosesNothing)
{
    const std::vector<float> in = toFloat(tone(1000, 44100, 2, 0.5));
    uint32_t fa = 0, fb = 0;
    instancePtr a = openKit(44100, 96000, 2, &fa);
    instancePtr b = openKit(44100, 96000, 2, &fb);
    const std::vector<uint8_t> wide = encodeAll(a.get(), in, 65535, fa);
    // Five bytes are fewer than one 7-byte ADTS header, so every packet is spread over several
    // calls. Any byte dropped or repeated between calls makes the two streams differ.
    const std::vector<uint8_t> narrow = encodeAll(b.get(), in, 5, fb);
    // Without this, two empty streams would pass as equal.
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(wide, narrow);
}

TEST(aacEncoderKit, flushEmitsWhatIsHeldAndEncodingGoesOn)
{
    uint32_t frameLength = 0;
    instancePtr k = openKit(44100, 96000, 1, &frameLength);
    std::vector<uint8_t> out(65535);
    uint32_t taken = 0, produced = 0, held = 0, fl = frameLength;
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), nullptr, 0, &taken, &fl, out.data(), 65535, &produced,
                                 &held));
    EXPECT_EQ(0u, produced); // nothing encoded yet

    // Less than a frame: everything comes out of the flush.
    const std::vector<float> in = toFloat(tone(440, 44100, 1, 0.01));
    // A hundredth of a second is about 441 mono values, well short of the 1024 in a frame, so the
    // kit takes them all and has no packet to give yet.
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), in.data(), static_cast<uint32_t>(in.size()), &taken,
                                 &fl, out.data(), 65535, &produced, &held));
    EXPECT_EQ(in.size(), taken);
    EXPECT_EQ(0u, produced);
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), nullptr, 0, &taken, &fl, out.data(), 65535, &produced,
                                 &held));
    EXPECT_GT(produced, 0u);
    std::vector<frameInfo> frames;
    EXPECT_TRUE(walkAdtsFrames(std::vector<uint8_t>(out.begin(), out.begin() + produced), frames));
    // A second flush with no input in between must come back empty, or the drain loop in encodeAll
    // would not end.
    ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), nullptr, 0, &taken, &fl, out.data(), 65535, &produced,
                                 &held));
    EXPECT_EQ(0u, produced);

    // The same kit goes on without being reopened. Half a second is 22050 values, or 21.5 frames,
    // hence at least 21.
    const std::vector<uint8_t> more = encodeAll(k.get(), toFloat(tone(440, 44100, 1, 0.5)), 65535,
                                                frameLength);
    frames.clear();
    EXPECT_TRUE(walkAdtsFrames(more, frames));
    EXPECT_GE(frames.size(), 21u);
}

TEST(aacEncoderKit, libraryVersionNamesTheLibraryInUse)
{
    const std::string v = MPEG4ENC_LibraryVersion();
    // Position 0 means the text starts with the library name, not merely that it contains it.
    EXPECT_EQ(0u, v.find("libavcodec ")) << v;
    EXPECT_NE(std::string::npos, v.find('.')) << v;
}

TEST(aacEncoderKit, heAacWarningAndLibraryMessagesGoToTheLog)
{
    // Capture starts before the kits open, since the expected messages may come from opening or
    // from closing.
    testLog::capture log;
    uint32_t frameLength = 0;
    {
        instancePtr k = openKit(44100, 64000, 2, &frameLength, 5);
    }
    // libavcodec clamps 64 kbit/s at 8 kHz mono and says so; that must be a log line.
    {
        // Object type 2 keeps this kit out of the HE-AAC message, which must be counted exactly
        // once.
        instancePtr k = openKit(8000, 64000, 1, &frameLength);
    }
    log.flush();
    EXPECT_EQ(1u, log.count("[AAC] HE-AAC is not available here: the stream is encoded as AAC-LC at 64000 bit/s"));
    EXPECT_TRUE(log.contains('W', "[AAC] libavcodec: "));
}

// A stop closes the kit in the middle of the stream, with frames still in the codec's queue:
// that is no fault, and the library's warning about them must not reach the log.
TEST(aacEncoderKit, closingInTheMiddleOfTheStreamWarnsOfNothing)
{
    testLog::capture log;
    uint32_t frameLength = 0;
    {
        // The kit lives in an inner block so that it is closed before the log is read. No flush is
        // made, which leaves the codec with frames of its own.
        instancePtr k = openKit(44100, 96000, 2, &frameLength);
        const std::vector<float> in = toFloat(tone(440, 44100, 2, 0.5));
        std::vector<uint8_t> out(65535);
        for (size_t pos = 0; pos < in.size();)
        {
            uint32_t taken = 0, produced = 0, held = 0, fl = frameLength;
            ASSERT_EQ(0, MPEG4ENC_Encode(k.get(), in.data() + pos,
                                         static_cast<uint32_t>(std::min<size_t>(frameLength, in.size() - pos)),
                                         &taken, &fl, out.data(), 65535, &produced, &held));
            // Ends the test if nothing is taken, since pos would then stand still and the loop
            // would not finish.
            ASSERT_GT(taken, 0u);
            pos += taken;
        }
    }
    log.flush();
    // The queue message is searched for in lines of every level, while the check after it rejects
    // any warning carrying the kit's prefix.
    for (const std::string& l : log.lines())
        EXPECT_EQ(std::string::npos, l.find("left in the queue")) << l;
    EXPECT_FALSE(log.contains('W', "[AAC]"));
}
