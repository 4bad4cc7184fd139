// The MP3 and WAV decoders on files made by sox, lame and ffmpeg (once for the program): rate,
// channel count, length and tone of the decoded PCM, tags, play time from the first frame
// header, ID3v2 at the start and ID3v1 at the end, WAV files of both tools, the formats the WAV
// decoder refuses, and a file that is not MPEG audio failing as a decode error.
#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "audio/decoderTestSupport.h"
#include "audio/mp3Decoder.h"
#include "audio/wavDecoder.h"
#include "metadata/metadata.h"
#include "platform/encodedAudio.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace decodertest;
using uniString::utf8;

namespace {

// Bytes of ID3 tags in the file: an ID3v2 tag at the start (its size + 10) and "TAG" 128 bytes
// before the end.
int64_t tagBytes(const bytes& file)
{
    int64_t n = 0;
    if (file.size() >= 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3')
        n += 10 + ((int64_t(file[6]) << 21) | (int64_t(file[7]) << 14) | (int64_t(file[8]) << 7) | file[9]);
    if (file.size() >= 128 && file[file.size() - 128] == 'T' && file[file.size() - 127] == 'A' &&
        file[file.size() - 126] == 'G')
        n += 128;
    return n;
}

bool startsWithId3v2(const bytes& file) { return file.size() > 3 && file[0] == 'I' && file[1] == 'D' && file[2] == '3'; }
bool endsWithId3v1(const bytes& file)
{
    return file.size() > 128 && std::string(file.end() - 128, file.end() - 125) == "TAG";
}

class decodersOnToolFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Referenced so that the decoders' registrations are linked in from the static library.
        {
            decmp3 mp3;
            decwav wav;
        }
        s_dir = new tempDir;
        const tempDir& d = *s_dir;
        // No dither (-D): the same tones on every run, so that no run's noise happens to look
        // like MPEG audio to the decoder of the misnamed file.
        run("sox -D -n -r 44100 -c 2 -b 16 '" + d.file("s44.wav") + "' synth 3 sine 1000 gain -6");
        run("sox -D -n -r 22050 -c 1 -b 16 '" + d.file("m22.wav") + "' synth 3 sine 500 gain -6");
        run("sox -D -n -r 48000 -c 2 -b 16 '" + d.file("s48.wav") + "' synth 3 sine 1500 gain -6");
        const std::string tags = "--tt 'Song Title' --ta 'Some Artist' --tl 'An Album' ";
        run("lame --quiet --cbr -b 128 " + tags + "--add-id3v2 '" + d.file("s44.wav") + "' '" + d.file("both.mp3") + "'");
        run("lame --quiet --cbr -b 64 -m m " + tags + "--id3v2-only '" + d.file("m22.wav") + "' '" + d.file("v2.mp3") + "'");
        run("lame --quiet --cbr -b 192 " + tags + "--id3v1-only '" + d.file("s48.wav") + "' '" + d.file("v1.mp3") + "'");
        run("lame --quiet --cbr -b 128 '" + d.file("s44.wav") + "' '" + d.file("none.mp3") + "'");
        run("ffmpeg -nostdin -loglevel error -y -i '" + d.file("s44.wav") +
            "' -c:a libmp3lame -b:a 128k -metadata title='Song Title' -metadata artist='Some Artist' "
            "-metadata album='An Album' '" + d.file("ffmpeg.mp3") + "'");
        // WAV files of both tools: ffmpeg puts a LIST chunk before "data".
        run("ffmpeg -nostdin -loglevel error -y -i '" + d.file("s44.wav") + "' -c:a pcm_s16le '" + d.file("ffmpeg.wav") + "'");
        run("sox '" + d.file("s44.wav") + "' -b 24 '" + d.file("24bit.wav") + "'");
        run("sox '" + d.file("s44.wav") + "' -b 8 '" + d.file("8bit.wav") + "'");
        run("sox '" + d.file("s44.wav") + "' -e floating-point -b 32 '" + d.file("float.wav") + "'");
        run("cp '" + d.file("s44.wav") + "' '" + d.file("wav-named.mp3") + "'");
        for (const char* name : {"s44", "m22", "s48"})
            run("sox '" + d.file(std::string(name) + ".wav") + "' -t raw '" + d.file(std::string(name) + ".raw") + "'");
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string file(const std::string& name) { return s_dir->file(name); }

    static std::vector<int16_t> rawSamples(const std::string& name)
    {
        const bytes b = readFile(file(name));
        std::vector<int16_t> out(b.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
        return out;
    }

    static tempDir* s_dir;
};

tempDir* decodersOnToolFiles::s_dir = nullptr;

}  // namespace

TEST_F(decodersOnToolFiles, mp3FilesDecodeAtTheirFormatWithTheirTagsAndLength)
{
    struct entry {
        const char* name;
        const char* type;
        uint32_t rate;
        uint32_t channels;
        uint32_t bitRate;
        double hz;
        bool tagged;
        bool v2;  // an ID3v2 tag at the start
        bool v1;  // an ID3v1 tag at the end
    };
    static const entry cases[] = {
        {"both.mp3", "mp3", 44100, 2, 128000, 1000.0, true, true, true},
        {"v2.mp3", "MP3", 22050, 1, 64000, 500.0, true, true, false},
        {"v1.mp3", "mpeg", 48000, 2, 192000, 1500.0, true, false, true},
        {"none.mp3", "mp3", 44100, 2, 128000, 1000.0, false, false, false},
        {"ffmpeg.mp3", "mp3", 44100, 2, 128000, 1000.0, true, true, false},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes image = readFile(file(c.name));
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(c.v2, startsWithId3v2(image));
        EXPECT_EQ(c.v1, endsWithId3v1(image));

        const decoded r = decodeFile(file(c.name), c.type);
        ASSERT_EQ("no error", r.failure);
        const int64_t audioBytes = int64_t(image.size()) - tagBytes(image);
        EXPECT_EQ(audioBytes, r.header.length);
        // From the first frame header: the encoder's info frame counts as audio.
        EXPECT_DOUBLE_EQ(audioBytes * 8.0 / c.bitRate, r.header.seconds);
        EXPECT_NEAR(3.0, r.header.seconds, 0.1);

        if (c.tagged) {
            EXPECT_EQ("Song Title", r.tags.getText(metadata::TIT2()).toStdString());
            EXPECT_EQ("Some Artist", r.tags.getText(metadata::TPE1()).toStdString());
            EXPECT_EQ("An Album", r.tags.getText(metadata::TALB()).toStdString());
        } else {
            EXPECT_FALSE(r.tags.contains(metadata::TIT2()));
        }

        ASSERT_FALSE(r.blocks.empty());
        for (const pcmBlock& b : r.blocks) {
            EXPECT_EQ(c.rate, b.rate);
            EXPECT_EQ(c.channels, b.channels);
            EXPECT_LE(b.byteCount, 131072u);
        }
        // Within a frame or two of the encoder's delay (576 + 529 samples) of the input.
        const size_t frameSamples = c.rate >= 32000 ? 1152 : 576;
        const double frames = double(r.samples.size()) / c.channels;
        EXPECT_GE(frames, 3.0 * c.rate - 2 * frameSamples);
        EXPECT_LE(frames, 3.0 * c.rate + 1105 + 2 * frameSamples);
        EXPECT_NEAR(c.hz, encodedAudio::peakFrequency(r.samples, int(c.rate), int(c.channels)), c.rate / 1000.0);
    }
}

TEST_F(decodersOnToolFiles, aWavFileNamedMp3FailsAsADecodeError)
{
    const decoded r = decodeFile(file("wav-named.mp3"), "mp3");
    EXPECT_EQ("Error calling mp3decDecode()", r.failure);
    // The tone's samples may look like a frame or two of MPEG audio before the search fails;
    // no more than that reaches the road.
    EXPECT_LT(r.samples.size(), 4410u);
    EXPECT_EQ(0.0, r.header.seconds);
}

TEST_F(decodersOnToolFiles, wavFilesOfBothToolsPassTheirSamples)
{
    struct entry {
        const char* name;
        const char* raw;
        uint32_t rate;
        uint32_t channels;
    };
    static const entry cases[] = {
        {"s44.wav", "s44.raw", 44100, 2},
        {"m22.wav", "m22.raw", 22050, 1},
        {"s48.wav", "s48.raw", 48000, 2},
        {"ffmpeg.wav", "s44.raw", 44100, 2},  // with a LIST chunk before "data"
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded r = decodeFile(file(c.name), "wav");
        ASSERT_EQ("no error", r.failure);
        const std::vector<int16_t> expected = rawSamples(c.raw);
        EXPECT_EQ(int64_t(expected.size() * 2), r.header.length);
        EXPECT_DOUBLE_EQ(3.0, r.header.seconds);
        EXPECT_TRUE(r.tags.empty());
        for (const pcmBlock& b : r.blocks) {
            EXPECT_EQ(c.rate, b.rate);
            EXPECT_EQ(c.channels, b.channels);
        }
        EXPECT_EQ(expected, r.samples);
    }
}

TEST_F(decodersOnToolFiles, wavFormatsOtherThan16BitPcmAreRefused)
{
    struct entry {
        const char* name;
        const char* text;
    };
    static const entry cases[] = {
        {"24bit.wav", "BAD WAV File. Only raw PCM data is supported."},  // written as the extensible format
        {"8bit.wav", "BAD WAV File. Only 16 bit samples are supported."},
        {"float.wav", "BAD WAV File. Only raw PCM data is supported."},
        {"both.mp3", "BAD WAV file. No RIFF chunk"},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, decodeFile(file(c.name), "wav").failure);
    }
}
