// The FLAC replay-gain writer on files made by flac: the comment appended to
// the first comment block (its vendor kept) or in a new block with our vendor,
// with and without padding; flac -t passes, the MD5 and the decoded audio stay
// as they were, and nothing is left beside the file.

#include <gtest/gtest.h>

#include <string>

#include "common/tempDir.h"
#include "metadata/flacReplayGainWriter.h"
#include "toolRun.h"

using toolRun::shellQuoted;
using toolRun::run;

namespace {

// One row per metadata layout the writer can meet. metaflacBefore turns a freshly encoded file
// into that layout, and the two expected texts are looked up in metaflac's listing afterwards, so
// together they tell whether the old comment block was extended or a new one was made.
struct flacCase {
    const char* name;
    const char* metaflacBefore;  // run on the file before the writer; empty: none
    const char* vendorLine;      // expected in the listing
    const char* firstComment;    // expected comment[0]
};
// flac itself writes a comment block and padding. metaflac turns removed blocks into padding
// unless --dont-use-padding is given, so the rows without padding need that option to make the
// file really shrink. Where the comment block was removed, ARTIST went with it, and the gain has
// to come out as comment[0].
static const flacCase kCases[] = {
    {"comment block and padding", "", "vendor string: reference libFLAC", "comment[0]: ARTIST=Band"},
    {"comment block, no padding", "--remove --block-type=PADDING --dont-use-padding", "vendor string: reference libFLAC",
     "comment[0]: ARTIST=Band"},
    {"no comment block, padding", "--remove --block-type=VORBIS_COMMENT", "vendor string: vendor=vt_coder",
     "comment[0]: REPLAYGAIN_TRACK_GAIN=-6.52 db"},
    {"no comment block, no padding", "--remove --block-type=VORBIS_COMMENT,PADDING --dont-use-padding",
     "vendor string: vendor=vt_coder", "comment[0]: REPLAYGAIN_TRACK_GAIN=-6.52 db"},
};

// The stored MD5 and the decoded samples are taken just before the writer runs and compared just
// after it, so a change can only come from the writer and not from the metaflac preparation.
TEST(flacReplayGainWriterOnFlacFiles, theCommentIsAddedAndTheAudioAndItsMd5StayAsTheyWere) {
    testFiles::tempDir dir;
    const std::string wav = dir.file("tone.wav");
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(wav) + " synth 2 sine 440 gain -6").status, 0);
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // A directory of its own for each row, apart from the one with the WAV file, so that the
        // entry count at the end sees only what the writer leaves beside song.flac.
        testFiles::tempDir work;
        const std::string file = work.file("song.flac");
        ASSERT_EQ(run("flac -s -f -T ARTIST=Band -o " + shellQuoted(file) + " " + shellQuoted(wav)).status, 0);
        if (*k.metaflacBefore) {
            ASSERT_EQ(run(std::string("metaflac ") + k.metaflacBefore + " " + shellQuoted(file)).status, 0);
        }
        const std::string md5 = run("metaflac --show-md5sum " + shellQuoted(file)).out;
        const std::string pcm = run("flac -s -d -c --force-raw-format --endian=little --sign=signed " + shellQuoted(file)).out;
        // Two seconds of 16-bit stereo at 44100 Hz are 2 * 44100 * 2 * 2 = 352800 bytes. Without
        // this lower bound a decoder that failed both times would give two empty outputs, and the
        // comparison below would pass.
        ASSERT_GT(pcm.size(), 100000u);

        FLAC_addReplayGain(file, "-6.52 db");

        // flac -t decodes the whole stream and checks it against the stored MD5, which also finds
        // audio frames that were moved or cut when the metadata grew.
        EXPECT_EQ(run("flac -s -t " + shellQuoted(file)).status, 0);
        EXPECT_EQ(run("metaflac --show-md5sum " + shellQuoted(file)).out, md5);
        EXPECT_EQ(run("flac -s -d -c --force-raw-format --endian=little --sign=signed " + shellQuoted(file)).out, pcm);
        const std::string listing = run("metaflac --list --block-type=VORBIS_COMMENT " + shellQuoted(file)).out;
        EXPECT_NE(listing.find(k.vendorLine), std::string::npos) << listing;
        EXPECT_NE(listing.find(k.firstComment), std::string::npos) << listing;
        // metaflac prints one line for each matching comment, so the exact match also shows that
        // the gain was added once.
        EXPECT_EQ(run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + shellQuoted(file)).out, "REPLAYGAIN_TRACK_GAIN=-6.52 db\n");
        EXPECT_EQ(toolRun::entriesIn(work.path()), 1u);
    }
}

// The file already has a gain of 1.00 from the encoder. The exact two-line output proves that the
// writer appends and neither replaces nor merges, and that the text is stored as it was passed,
// without being brought to a common number format.
TEST(flacReplayGainWriterOnFlacFiles, aSecondGainGoesAfterTheFirst) {
    testFiles::tempDir dir;
    const std::string wav = dir.file("tone.wav"), file = dir.file("song.flac");
    ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 " + shellQuoted(wav) + " synth 0.5 sine 300").status, 0);
    ASSERT_EQ(run("flac -s -f -T REPLAYGAIN_TRACK_GAIN=1.00 -o " + shellQuoted(file) + " " + shellQuoted(wav)).status, 0);
    FLAC_addReplayGain(file, "2 db");
    EXPECT_EQ(run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + shellQuoted(file)).out,
              "REPLAYGAIN_TRACK_GAIN=1.00\nREPLAYGAIN_TRACK_GAIN=2 db\n");
    EXPECT_EQ(run("flac -s -t " + shellQuoted(file)).status, 0);
}

// Two different failures: a file that opens but is no FLAC stream, where the message ends with
// libFLAC's status name, and a file that cannot be opened at all.
TEST(flacReplayGainWriterOnFlacFiles, filesItCannotReadFailWithTheirTextAndStayAsTheyWere) {
    testFiles::tempDir dir;
    const std::string text = dir.file("notes.flac");
    {
        std::FILE* f = std::fopen(text.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a flac file at all\n", f);
        // Closing flushes the text to disk. The writer opens the file by name, so it would
        // otherwise find it still empty.
        std::fclose(f);
    }
    try {
        FLAC_addReplayGain(text, "0 db");
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test as well.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FLAC_addReplayGain read failed for file " + text + " FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE");
    }
    EXPECT_EQ(toolRun::bytesOf(text), "not a flac file at all\n");
    try {
        FLAC_addReplayGain(dir.file("missing.flac"), "0 db");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "FLAC_addReplayGain Could not open file " + dir.file("missing.flac"));
    }
    // Only notes.flac may be there: the failed open must not have created missing.flac, and the
    // refused read must not have left a temporary file.
    EXPECT_EQ(toolRun::entriesIn(dir.path()), 1u);
}

} // namespace

// A file cut inside its metadata (here in the padding block, which libFLAC
// seeks over) is refused and stays as it was.
TEST(flacReplayGainWriterOnFlacFiles, aFileCutInsideItsMetadataIsRefused) {
    testFiles::tempDir dir;
    const std::string wav = dir.file("tone.wav");
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(wav) + " synth 1 sine 440").status, 0);
    const std::string whole = dir.file("whole.flac");
    ASSERT_EQ(run("flac -s -f -o " + shellQuoted(whole) + " " + shellQuoted(wav)).status, 0);
    const std::string bytes = toolRun::bytesOf(whole);
    // flac adds 8192 bytes of padding by default, so the metadata is longer than both lengths and
    // each cut falls before its end.
    for (std::size_t keep : {300u, 2000u}) {
        SCOPED_TRACE(keep);
        testFiles::tempDir work;
        const std::string cut = work.file("cut.flac");
        {
            std::FILE* f = std::fopen(cut.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            // fwrite takes keep bytes from the buffer unchecked, so the whole file must be at
            // least as long as the largest keep, 2000 bytes; the padding alone sees to that.
            ASSERT_EQ(std::fwrite(bytes.data(), 1, keep, f), keep);
            std::fclose(f);
        }
        try {
            FLAC_addReplayGain(cut, "0 db");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "FLAC_addReplayGain metadata runs past the end of the file " + cut);
        }
        EXPECT_EQ(toolRun::bytesOf(cut), bytes.substr(0, keep));
        EXPECT_EQ(toolRun::entriesIn(work.path()), 1u);
    }
}
