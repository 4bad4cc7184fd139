// The Ogg Vorbis replay-gain writer on files made by oggenc: the comment
// appended after the old ones with the old vendor, oggdec's output identical,
// ogginfo clean, only the first stream of a chained file changed, and the
// editor's refusals with their texts, each leaving the file as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/tempDir.h"
#include "metadata/oggReplayGainWriter.h"
#include "toolRun.h"

using toolRun::bytesOf;
using toolRun::shellQuoted;
using toolRun::run;

namespace {

// Makes real files with sox, oggenc and flac in a temporary folder, has OGG_addReplayGain edit
// them in place, and lets the Vorbis command-line tools judge the outcome. A test takes its
// reference (decoded PCM, the vendor line or raw bytes) before the edit, because the edit
// overwrites the only copy. The fixture's helpers encode, decode, list comments and check the
// stream structure. The refusal test instead writes its broken inputs from strings, so the file
// can be compared with the bytes it was made from.
void writeBytes(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class oggWriterOnOggencFiles : public ::testing::Test {
protected:
    // Both synth and comments go into the shell command unquoted, so one string can carry several
    // arguments. The WAV is deleted after encoding so that the folder holds just the Ogg file,
    // which the count of directory entries in the first test relies on.
    std::string oggenc(const std::string& name, const std::string& synth, const std::string& comments) {
        const std::string wav = m_dir.file(name + ".wav"), out = m_dir.file(name);
        EXPECT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(wav) + " synth " + synth).status, 0);
        EXPECT_EQ(run("oggenc -Q " + comments + " -o " + shellQuoted(out) + " " + shellQuoted(wav)).status, 0);
        std::filesystem::remove(wav);
        return out;
    }
    // Raw output (-R) has no header, so comparing two results compares samples alone.
    static std::string decoded(const std::string& path) { return run("oggdec -Q -R -o - " + shellQuoted(path)).out; }
    static std::string comments(const std::string& path) { return run("vorbiscomment -l " + shellQuoted(path)).out; }
    static void expectClean(const std::string& path) {
        const auto info = toolRun::runAll("ogginfo " + shellQuoted(path));
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    }

    testFiles::tempDir m_dir;
};

TEST_F(oggWriterOnOggencFiles, theCommentFollowsTheOldOnesAndTheAudioDecodesAsBefore) {
    const std::string file = oggenc("song.ogg", "3 sine 440 gain -6", "-a Band -t Song");
    const std::string pcm = decoded(file);
    const std::string vendor = run("ogginfo " + shellQuoted(file) + " | grep -i vendor").out;
    // Two failed decodes would both give an empty string and compare equal later. Three seconds of
    // 16-bit stereo at 44100 Hz are 529200 bytes, well above this bound.
    ASSERT_GT(pcm.size(), 100000u);

    OGG_addReplayGain(file, "-6.52 db");

    // The title comes first although -a was given before -t: this is the order oggenc stored them
    // in, and the writer must keep it.
    EXPECT_EQ(comments(file), "title=Song\nartist=Band\nREPLAYGAIN_TRACK_GAIN=-6.52 db\n");
    EXPECT_EQ(decoded(file), pcm);
    EXPECT_EQ(run("ogginfo " + shellQuoted(file) + " | grep -i vendor").out, vendor);
    expectClean(file);
    // No work file may remain beside the edited one.
    EXPECT_EQ(toolRun::entriesIn(m_dir.path()), 1u);

    OGG_addReplayGain(file, "1 db");  // a second one goes last
    // The earlier gain is kept, not replaced, so the field name now occurs twice.
    EXPECT_EQ(comments(file), "title=Song\nartist=Band\nREPLAYGAIN_TRACK_GAIN=-6.52 db\nREPLAYGAIN_TRACK_GAIN=1 db\n");
    EXPECT_EQ(decoded(file), pcm);
}

// A jingle whose whole file fits in the editor's first read.
TEST_F(oggWriterOnOggencFiles, aFileSmallerThanOneReadTakesItsGainToo) {
    const std::string wav = m_dir.file("j.wav"), file = m_dir.file("jingle.ogg");
    ASSERT_EQ(run("sox -n -r 8000 -c 1 -b 16 " + shellQuoted(wav) + " synth 0.2 sine 440").status, 0);
    ASSERT_EQ(run("oggenc -Q -q 0 -t Jingle -o " + shellQuoted(file) + " " + shellQuoted(wav)).status, 0);
    std::filesystem::remove(wav);
    // Guards the premise of the test: with a larger file the edit would no longer be the
    // single-read case.
    ASSERT_LE(std::filesystem::file_size(file), 4096u);
    const std::string pcm = decoded(file);

    OGG_addReplayGain(file, "+1.25 dB");

    EXPECT_EQ(comments(file), "title=Jingle\nREPLAYGAIN_TRACK_GAIN=+1.25 dB\n");
    EXPECT_EQ(decoded(file), pcm);
    expectClean(file);
}

TEST_F(oggWriterOnOggencFiles, onlyTheFirstStreamOfAChainedFileChanges) {
    const std::string first = oggenc("a.ogg", "2 sine 440", "-t First");
    const std::string second = oggenc("b.ogg", "2 sine 660", "-t Second");
    const std::string chained = m_dir.file("chain.ogg");
    const std::string secondBytes = bytesOf(second);
    // Ogg streams can be chained by plain concatenation.
    writeBytes(chained, bytesOf(first) + secondBytes);
    const std::string pcm = decoded(chained);

    OGG_addReplayGain(chained, "-3 db");

    const std::string after = bytesOf(chained);
    ASSERT_GT(after.size(), secondBytes.size());
    // The first stream grows, which shifts the second, so its bytes are compared counting from the
    // end of the file.
    EXPECT_EQ(after.substr(after.size() - secondBytes.size()), secondBytes);
    // The part before the second stream is saved as a file of its own, so that vorbiscomment lists
    // the first stream's comments.
    writeBytes(first, after.substr(0, after.size() - secondBytes.size()));
    EXPECT_EQ(comments(first), "title=First\nREPLAYGAIN_TRACK_GAIN=-3 db\n");
    EXPECT_EQ(decoded(chained), pcm);
    expectClean(chained);
}

TEST_F(oggWriterOnOggencFiles, filesTheEditorRefusesFailWithItsTextAndStayAsTheyWere) {
    const std::string flacInOgg = m_dir.file("flac.ogg"), wav = m_dir.file("t.wav");
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + shellQuoted(wav) + " synth 0.5 sine 440").status, 0);
    // A valid Ogg container with FLAC inside gets past the container check and fails on the data
    // type.
    ASSERT_EQ(run("flac -s -f --ogg -o " + shellQuoted(flacInOgg) + " " + shellQuoted(wav)).status, 0);
    struct refusal {
        std::string name;
        std::string content;
        std::string text;
    };
    // The cases fail at different points: no data, no Ogg pages, a foreign codec, and a real
    // Vorbis file cut after 3000 bytes.
    const refusal kRefusals[] = {
        {"empty.ogg", "", "Input truncated or empty."},
        {"junk.ogg", std::string(45056, 'j'), "Input is not an Ogg bitstream."},
        {"flac.ogg", bytesOf(flacInOgg), "Ogg bitstream does not contain a supported data-type."},
        {"short.ogg", bytesOf(oggenc("s.ogg", "2 sine 440", "")).substr(0, 3000), "EOF before recognised stream."},
    };
    for (const auto& k : kRefusals) {
        SCOPED_TRACE(k.name);
        // A new folder for each case keeps the entry count below at one.
        testFiles::tempDir work;
        const std::string file = work.file(k.name);
        writeBytes(file, k.content);
        try {
            OGG_addReplayGain(file, "0 db");
            // Reached only if the call returns without throwing, which would mean the file was
            // accepted.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "OGG_addReplayGain vcedit_open() " + k.text);
        }
        EXPECT_EQ(bytesOf(file), k.content);
        // A refused edit must not leave a partly written file behind either.
        EXPECT_EQ(toolRun::entriesIn(work.path()), 1u);
    }
}

} // namespace
