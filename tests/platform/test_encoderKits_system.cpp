// Both kits' output decoded again with ffprobe and ffmpeg: codec, format, length and the
// tone's frequency.

#include "platform/aacEncoderKit.h"
#include "platform/encodedAudio.h"
#include "platform/mp3EncoderKit.h"

#include <gtest/gtest.h>

using namespace encodedAudio;

namespace
{
// One row of the table: mp3 picks the encoder, the file extension and the codec name that the
// probe must report.
struct kitCase
{
    bool mp3;
    int rate, channels, bitRate;
    double hz;
};

std::vector<uint8_t> encodeMp3(const kitCase& c, const std::vector<float>& in)
{
    MP3ENC_Instance* k = nullptr;
    EXPECT_EQ(0, MP3ENC_Open(&k, c.rate, c.bitRate, c.channels, 0, 0));
    uint32_t next = 0;
    EXPECT_EQ(0, MP3ENC_Init(k, &next));
    std::vector<uint8_t> s, buf(65536);
    for (size_t pos = 0; pos < in.size();)
    {
        // The kit lowers pending to the count it has not taken, so one piece may need several
        // calls. Moving pos by before - pending keeps the pointer on the first untaken value.
        uint32_t pending = static_cast<uint32_t>(std::min<size_t>(32768, in.size() - pos));
        while (pending)
        {
            const uint32_t before = pending;
            uint32_t produced = 0;
            EXPECT_EQ(0, MP3ENC_EncodeFrame(k, in.data() + pos, &pending, &next, 65536,
                                            buf.data(), &produced));
            s.insert(s.end(), buf.begin(), buf.begin() + produced);
            pos += before - pending;
        }
    }
    // Starting at 1 only lets the first flush call happen; from then on the kit's own count
    // decides, and zero ends the drain.
    for (uint32_t produced = 1; produced;)
    {
        uint32_t zero = 0;
        EXPECT_EQ(0, MP3ENC_EncodeFrame(k, nullptr, &zero, &next, 65536, buf.data(), &produced));
        s.insert(s.end(), buf.begin(), buf.begin() + produced);
    }
    MP3ENC_Close(k);
    return s;
}

std::vector<uint8_t> encodeAac(const kitCase& c, const std::vector<float>& in)
{
    // The channel count goes in directly as the channel mode. That holds for the table's rows,
    // which use only 1 and 2.
    const uint32_t block[10] = {2, static_cast<uint32_t>(c.bitRate), 0, 2,
                                static_cast<uint32_t>(c.channels), static_cast<uint32_t>(c.rate),
                                2, 0, 1024, 0};
    MPEG4ENC_Instance* k = nullptr;
    uint32_t frameLength = 0;
    EXPECT_EQ(0, MPEG4ENC_Create(&k, block));
    EXPECT_EQ(0, MPEG4ENC_Open(&k, &frameLength));
    std::vector<uint8_t> s, buf(65535);
    uint32_t taken = 0, produced = 0, held = 0;
    // The step uses the count from the call just made, so a partly taken offer is made again from
    // the right place.
    for (size_t pos = 0; pos < in.size(); pos += taken)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(frameLength, in.size() - pos));
        EXPECT_EQ(0, MPEG4ENC_Encode(k, in.data() + pos, n, &taken, &frameLength, buf.data(),
                                     65535, &produced, &held));
        s.insert(s.end(), buf.begin(), buf.begin() + produced);
    }
    // At least one flush is needed even if the last encode call produced nothing, as the codec can
    // still hold frames.
    do
    {
        EXPECT_EQ(0, MPEG4ENC_Encode(k, nullptr, 0, &taken, &frameLength, buf.data(), 65535,
                                     &produced, &held));
        s.insert(s.end(), buf.begin(), buf.begin() + produced);
    } while (produced);
    MPEG4ENC_Close(&k);
    return s;
}
}

TEST(encoderKitsSystem, outputDecodesToTheToneInItsFormat)
{
    static const kitCase cases[] = {
        {true, 44100, 2, 128000, 440.0}, {true, 22050, 1, 64000, 1000.0},
        {true, 48000, 1, 96000, 2000.0}, {true, 16000, 2, 48000, 500.0},
        {false, 44100, 2, 96000, 440.0}, {false, 48000, 2, 128000, 1000.0},
        {false, 22050, 1, 48000, 2000.0},
    };
    tempDir dir;
    const double seconds = 3.0;
    for (const kitCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.mp3 ? "mp3 " : "aac ") + std::to_string(c.rate) + "/" +
                     std::to_string(c.channels) + "/" + std::to_string(c.bitRate));
        const std::vector<float> in = toFloat(tone(c.hz, c.rate, c.channels, seconds));
        const std::vector<uint8_t> s = c.mp3 ? encodeMp3(c, in) : encodeAac(c, in);
        // The row's index keeps the names apart in the shared directory: the fifth row, the first
        // AAC one, becomes 4.aac.
        const std::string path = dir.file(std::to_string(&c - cases) + (c.mp3 ? ".mp3" : ".aac"));
        writeFile(path, s);

        const probeResult p = probe(path);
        EXPECT_EQ(c.mp3 ? "mp3" : "aac", p.codec);
        // The profile is checked for AAC alone, where the kit must deliver AAC-LC.
        if (!c.mp3)
        {
            EXPECT_EQ("LC", p.profile);
        }
        EXPECT_EQ(c.rate, p.sampleRate);
        EXPECT_EQ(c.channels, p.channels);

        const std::vector<int16_t> pcm = decode(path);
        // Samples are interleaved, so both divisions are needed: 264600 values at two channels and
        // 44100 Hz are 3.0 s.
        const double decodedSeconds = static_cast<double>(pcm.size()) / c.channels / c.rate;
        // Codec delay and padding add at most a few frames.
        EXPECT_GE(decodedSeconds, seconds - 0.01);
        // A fifth of a second is room for about seven MP3 frames at 44100 Hz, 26 ms each.
        EXPECT_LE(decodedSeconds, seconds + 0.2);
        // The tolerance grows with the rate: at 44100 Hz a bin is 1.35 Hz, so the peak may be 3.7
        // Hz off. Each channel is checked by itself, so a silent or swapped-in wrong channel
        // shows.
        const double bin = c.rate / 32768.0;
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_NEAR(c.hz, peakFrequency(pcm, c.rate, c.channels, ch), 2 * bin + 1.0);
    }
}
