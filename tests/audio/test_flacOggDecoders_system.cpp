// The FLAC and Ogg Vorbis decoders on files made by sox, flac, metaflac, oggenc and
// vorbiscomment: rate, channel count and length at every accepted rate (FLAC samples exact),
// the comments and pictures mapped onto frame ids, chained Ogg files section by section, and
// the texts of the files each refuses.
#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "audio/decoderTestSupport.h"
#include "common/logCapture.h"
#include "common/metadataFields.h"
#include "metadata/metadata.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace decodertest;
using uniString::utf8;

namespace {

// Every value under id as its fields joined by "|".
std::vector<std::string> valuesOf(const metadata& tags, const std::string& id)
{
    // Values keep the order they have in the record, and an id that is absent gives an empty
    // vector, so a comparison against the result checks count, order and content at once.
    std::vector<std::string> out;
    for (const auto& e : tags)
        if (e.first == id) out.push_back(metadatatest::joinedFields(e.second));
    return out;
}

// Reads headerless 16-bit PCM, low byte first: the bytes 0x34 0x12 become 0x1234, and 0xFF 0xFF
// become 65535 and then -1. The size is halved by integer division, so an odd last byte would be
// dropped.
std::vector<int16_t> rawSamples(const std::string& path)
{
    const bytes b = readFile(path);
    std::vector<int16_t> out(b.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
    return out;
}

// Single quotes keep spaces and the shell's special characters in a path literal. The string
// itself must hold no single quote, which would end the quoting early.
std::string q(const std::string& s) { return "'" + s + "'"; }

class flacOggOnToolFiles : public ::testing::Test {
protected:
    // collected() lives outside the fixture, so blocks gathered by an earlier test have to be
    // emptied here.
    void SetUp() override { collected().clear(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // A seeded noise tone: lossless coding must give back exactly these samples.
    std::string wav(const std::string& name, uint32_t rate, uint32_t channels, double seconds, int bits = 16)
    {
        // The WAV stays in the temporary directory under this name, and tests rely on that:
        // "plain" is later copied again as plain.wav.
        const std::string path = file(name + ".wav");
        // -R fixes the seed of the noise so that every run makes the same file, and -D turns off
        // dithering, which would alter samples at random.
        run("sox -D -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
            std::to_string(bits) + " " + q(path) + " synth " + std::to_string(seconds) +
            " sine 440 whitenoise gain -12");
        return path;
    }
    tempDir m_dir;
};

}  // namespace

TEST_F(flacOggOnToolFiles, flacMonoAndStereoAtEveryRateDecodeExactly)
{
    static const struct {
        uint32_t rate;
        uint32_t channels;
    } cases[] = {{8000, 1}, {8000, 2}, {22050, 1}, {44100, 2}, {48000, 1}, {96000, 2}};
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(c.rate) + "_" + std::to_string(c.channels);
        SCOPED_TRACE(name);
        const std::string w = wav(name, c.rate, c.channels, 1.5);
        run("flac -s -f -o " + q(file(name + ".flac")) + " " + q(w));
        // The reference comes from the WAV and not from the FLAC file, so it does not depend on
        // any FLAC decoder.
        run("sox " + q(w) + " -t raw " + q(file(name + ".raw")));
        const decoded r = decodeFile(file(name + ".flac"), "flac");
        // A failed ASSERT leaves the whole test, so the rates after this one are not tried.
        ASSERT_EQ("no error", r.failure);
        // 1.5 seconds in whole numbers: 22050 * 3 / 2 is 33075. Every rate in the table is even,
        // so the division loses nothing.
        const int64_t frames = int64_t(c.rate * 3 / 2);
        EXPECT_EQ(frames, r.header.length);
        EXPECT_DOUBLE_EQ(1.5, r.header.seconds);
        EXPECT_EQ(rawSamples(file(name + ".raw")), r.samples);
        // Without this an empty block list would pass the loop below without checking anything.
        ASSERT_FALSE(r.blocks.empty());
        for (const pcmBlock& b : r.blocks) {
            EXPECT_EQ(c.rate, b.rate);
            EXPECT_EQ(c.channels, b.channels);
        }
    }
}

TEST_F(flacOggOnToolFiles, flacCommentsAndPicturesAreMapped)
{
    const std::string w = wav("t", 44100, 2, 0.5);
    const std::string f = file("t.flac");
    run("flac -s -f -o " + q(f) + " " + q(w));
    // Two PICTURE blocks from small files of bytes; base64 of "\x89PNG\r\n" and of "JPEG!".
    writeFile(file("a.png"), {0x89, 'P', 'N', 'G', '\r', '\n'});
    writeFile(file("b.jpg"), text("JPEG!"));
    // Each picture is given as type, MIME type, description, size and file. The size 1x1x24 is
    // spelled out because metaflac would otherwise try to read it from the file, and these few
    // bytes are no real images.
    run("metaflac --remove-all-tags --set-tag='title=The Song' --set-tag=ARTIST=Someone "
        "--set-tag=TRACKNUMBER=3 --set-tag=TOTALTRACKS=12 --set-tag=RATING=300 --set-tag=MOOD=calm "
        "--set-tag='Album Artist=Band' --set-tag=DISC=2 --set-tag=REPLAYGAIN_TRACK_GAIN=-6.54 "
        "--import-picture-from='3|image/png|front|1x1x24|" + file("a.png") + "' "
        "--import-picture-from='4|image/jpeg|back|1x1x24|" + file("b.jpg") + "' " + q(f));
    // Has to exist before the decode, which is when the mapping warning is logged.
    testLog::capture log;
    const decoded r = decodeFile(f, "flac");
    ASSERT_EQ("no error", r.failure);
    EXPECT_EQ(std::vector<std::string>{"The Song"}, valuesOf(r.tags, "TIT2"));
    EXPECT_EQ(std::vector<std::string>{"Someone"}, valuesOf(r.tags, "TPE1"));
    EXPECT_EQ(std::vector<std::string>{"Band"}, valuesOf(r.tags, "TPE2"));
    // Two comments end up in one frame: TRACKNUMBER=3 and TOTALTRACKS=12 give "3/12".
    EXPECT_EQ(std::vector<std::string>{"3/12"}, valuesOf(r.tags, "TRCK"));
    EXPECT_EQ(std::vector<std::string>{"2"}, valuesOf(r.tags, "TPOS"));
    // The rating is limited to 255, the most that the single rating byte of a POPM frame holds, so
    // 300 comes out as 255. The fields on either side of it are empty.
    EXPECT_EQ(std::vector<std::string>{"|255|"}, valuesOf(r.tags, "POPM"));
    // Keys without a frame of their own are kept as TXXX, key first. The extra parentheses stop
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{"MOOD|calm", "REPLAYGAIN_TRACK_GAIN|-6.54"}), valuesOf(r.tags, "TXXX"));
    EXPECT_EQ((std::vector<std::string>{"image/png|3|front|iVBORw0K", "image/jpeg|4|back|SlBFRyE="}),
              valuesOf(r.tags, "APIC"));
    double gain = 0;
    EXPECT_TRUE(r.tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(-6.54, gain);
    EXPECT_TRUE(log.contains("W [FLAC] Metadata key=MOOD value=calm cannot be mapped"));
    // REPLAYGAIN_TRACK_GAIN also lands in TXXX but must not be warned about, so MOOD accounts for
    // the only such line.
    EXPECT_EQ(1u, log.count("cannot be mapped"));
}

TEST_F(flacOggOnToolFiles, flacWithoutTagsOrLengthStillDecodes)
{
    const std::string w = wav("p", 44100, 2, 0.5);
    run("sox " + q(w) + " -t raw " + q(file("p.raw")));
    // Encoded to a pipe, the encoder cannot go back to write the total samples.
    run("(flac -s -f --no-padding --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
        "--sample-rate=44100 -c - < " + q(file("p.raw")) + " > " + q(file("p.flac")) + ")");
    // By default metaflac would leave padding in place of the removed block; with this option the
    // block is gone altogether.
    run("metaflac --remove --block-type=VORBIS_COMMENT --dont-use-padding " + q(file("p.flac")));
    testLog::capture log;
    const decoded r = decodeFile(file("p.flac"), "flac");
    ASSERT_EQ("no error", r.failure);
    EXPECT_TRUE(log.contains("W [FLAC DECODE] Could not calculate file length"));
    EXPECT_EQ(0.0, r.header.seconds);
    // An unknown length is reported as zero and must not be taken for an empty file: the samples
    // below are still all there.
    EXPECT_EQ(0, r.header.length);
    EXPECT_EQ(rawSamples(file("p.raw")), r.samples);
    // Only what a record's copy adds to an empty one.
    for (const auto& e : r.tags) EXPECT_EQ("TENC", e.first);
}

TEST_F(flacOggOnToolFiles, flacFilesItRefuses)
{
    // The first three files each break one limit alone: 24 bits, 6 channels, or 192000 Hz, where
    // the other tests use 16 bits, at most 2 channels and at most 96000 Hz.
    const std::string w24 = wav("b24", 44100, 2, 0.2, 24);
    run("flac -s -f -o " + q(file("b24.flac")) + " " + q(w24));
    run("flac -s -f -o " + q(file("c6.flac")) + " " + q(wav("c6", 44100, 6, 0.2)));
    run("flac -s -f -o " + q(file("r192.flac")) + " " + q(wav("r192", 192000, 2, 0.2)));
    writeFile(file("empty.flac"), {});
    run("cp " + q(w24) + " " + q(file("wav.flac")));
    static const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"b24.flac", "Bad FLAC bits per sample (24)"},
        {"c6.flac", "Bad FLAC channel count (6)"},
        {"r192.flac", "Bad FLAC sample rate (192000)"},
        {"empty.flac", "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"wav.flac", "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded r = decodeFile(file(c.name), "flac");
        EXPECT_EQ(c.text, r.failure);
        // The refusal has to come before any block is handed on.
        EXPECT_TRUE(r.samples.empty());
    }
}

TEST_F(flacOggOnToolFiles, oggFilesDecodeWithTheirComments)
{
    static const struct {
        uint32_t rate;
        uint32_t channels;
    } cases[] = {{8000, 1}, {22050, 1}, {44100, 2}, {48000, 2}, {96000, 2}};
    for (const auto& c : cases) {
        const std::string name = "o" + std::to_string(c.rate) + "_" + std::to_string(c.channels);
        SCOPED_TRACE(name);
        const std::string o = file(name + ".ogg");
        // 'comment=a=b' is to be split at the first equals sign only, leaving "a=b" as the value.
        // RATING=-1 tries the other end of the range and also comes out as 255.
        run("oggenc -Q -t 'Ogg Song' -a 'Ogg Artist' -c TRACKNUMBER=4 -c 'comment=a=b' -c RATING=-1 -o " + q(o) +
            " " + q(wav(name, c.rate, c.channels, 1.5)));
        const decoded r = decodeFile(o, "ogg");
        ASSERT_EQ("no error", r.failure);
        const int64_t frames = int64_t(c.rate * 3 / 2);
        EXPECT_EQ(frames, r.header.length);
        EXPECT_NEAR(1.5, r.header.seconds, 1e-9);
        // Vorbis is lossy, so only the number of samples can be compared: 44100 Hz stereo gives
        // 66150 frames and 132300 samples.
        EXPECT_EQ(size_t(frames * c.channels), r.samples.size());
        for (const pcmBlock& b : r.blocks) {
            EXPECT_EQ(c.rate, b.rate);
            EXPECT_EQ(c.channels, b.channels);
            EXPECT_LE(b.byteCount, 4096u);
        }
        EXPECT_EQ(std::vector<std::string>{"Ogg Song"}, valuesOf(r.tags, "TIT2"));
        EXPECT_EQ(std::vector<std::string>{"Ogg Artist"}, valuesOf(r.tags, "TPE1"));
        EXPECT_EQ(std::vector<std::string>{"4"}, valuesOf(r.tags, "TRCK"));
        EXPECT_EQ(std::vector<std::string>{"a=b"}, valuesOf(r.tags, "COMM"));
        EXPECT_EQ(std::vector<std::string>{"|255|"}, valuesOf(r.tags, "POPM"));
    }
}

TEST_F(flacOggOnToolFiles, chainedOggPassesSectionBySectionWithTheFirstComments)
{
    run("oggenc -Q -t First -o " + q(file("a.ogg")) + " " + q(wav("a", 44100, 2, 1.0)));
    run("oggenc -Q -t Second -o " + q(file("b.ogg")) + " " + q(wav("b", 22050, 1, 1.0)));
    // Ogg streams may simply follow one another, so joining the two files makes a valid chained
    // file whose rate and channel count change midway.
    run("(cat " + q(file("a.ogg")) + " " + q(file("b.ogg")) + " > " + q(file("chain.ogg")) + ")");
    const decoded r = decodeFile(file("chain.ogg"), "ogg");
    ASSERT_EQ("no error", r.failure);
    EXPECT_EQ(44100 + 22050, r.header.length);
    // The play time is the sum over the sections, 1 s + 1 s. Dividing the total of 66150 frames by
    // the first rate would give 1.5 s.
    EXPECT_NEAR(2.0, r.header.seconds, 1e-9);
    EXPECT_EQ(std::vector<std::string>{"First"}, valuesOf(r.tags, "TIT2"));
    // Every block of the first section before every block of the second.
    size_t firstSamples = 0, secondSamples = 0;
    // Once set this stays set, so a block of the first format arriving later is caught.
    bool inSecond = false;
    for (const pcmBlock& b : r.blocks) {
        if (b.rate == 22050 && b.channels == 1) {
            inSecond = true;
            secondSamples += b.samples.size();
        } else {
            EXPECT_FALSE(inSecond) << "a block of the first section after the second began";
            EXPECT_EQ(44100u, b.rate);
            EXPECT_EQ(2u, b.channels);
            firstSamples += b.samples.size();
        }
    }
    // Samples are counted per channel: 44100 stereo frames make 88200, while the mono section has
    // one sample for each of its 22050 frames.
    EXPECT_EQ(44100u * 2, firstSamples);
    EXPECT_EQ(22050u, secondSamples);
}

TEST_F(flacOggOnToolFiles, oggWithoutCommentsAndTheFilesItRefuses)
{
    const std::string o = file("plain.ogg");
    run("oggenc -Q -o " + q(o) + " " + q(wav("plain", 44100, 2, 1.0)));
    // Writing from an empty source replaces the comments with none.
    run("vorbiscomment -w -c /dev/null " + q(o));
    const decoded plain = decodeFile(o, "ogg");
    ASSERT_EQ("no error", plain.failure);
    EXPECT_TRUE(plain.tags.empty());
    EXPECT_EQ(44100, plain.header.length);

    const bytes image = readFile(o);
    writeFile(file("empty.ogg"), {});
    // 200 bytes end inside the Vorbis headers, before any audio, so the file cannot be opened,
    // unlike the one cut in the middle further down.
    writeFile(file("headers.ogg"), bytes(image.begin(), image.begin() + 200));
    run("cp " + q(file("plain.wav")) + " " + q(file("wav.ogg")));
    static const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"wav.ogg", "Bitstream does not contain any Vorbis data."},
        {"empty.ogg", "Bitstream does not contain any Vorbis data."},
        {"headers.ogg", "Bitstream does not contain any Vorbis data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, decodeFile(file(c.name), "ogg").failure);
    }

    // Cut inside the audio: what is left decodes without an error.
    writeFile(file("cut.ogg"), bytes(image.begin(), image.begin() + image.size() / 2));
    const decoded cut = decodeFile(file("cut.ogg"), "ogg");
    EXPECT_EQ("no error", cut.failure);
    // Shows that the cut did remove audio, so the missing error is not due to a file that was
    // still whole.
    EXPECT_LT(cut.samples.size(), plain.samples.size());
}
