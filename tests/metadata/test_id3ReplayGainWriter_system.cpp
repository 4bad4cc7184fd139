// The ID3v2 replay-gain writer on MP3 files made by lame: the three ways, read
// back by an independent reader (mutagen), and the audio decoded again by
// mpg123 identical to what it was.

#include <gtest/gtest.h>

#include <string>

#include "common/tempDir.h"
#include "id3TagBuilder.h"
#include "metadata/id3ReplayGainWriter.h"
#include "toolRun.h"

using toolRun::shellQuoted;

namespace {

// TXXX:replaygain_track_gain, TIT2 and TPE1 as mutagen reads them, one a line.
// Debian's python, where its python3-mutagen package installs.
std::string mutagenView(const std::string& path) {
    // The script goes to the shell inside double quotes, so its Python strings use single quotes;
    // a double quote, dollar sign or backquote added here would be taken by the shell. A missing
    // frame prints "-", so the output keeps its four lines, and version[1] is the 3 of ID3v2.3.
    const std::string script =
        "import sys\n"
        "from mutagen.id3 import ID3\n"
        "t = ID3(sys.argv[1])\n"
        "g = t.getall('TXXX:replaygain_track_gain')\n"
        "print('gain=' + (g[0].text[0] if g else '-'))\n"
        "print('title=' + (str(t['TIT2']) if 'TIT2' in t else '-'))\n"
        "print('artist=' + (str(t['TPE1']) if 'TPE1' in t else '-'))\n"
        "print('version=%d' % t.version[1])\n";
    return toolRun::run("/usr/bin/python3 -c \"" + script + "\" " + shellQuoted(path)).out;
}

// The samples come back on standard output as raw bytes in a string, so two decodings can be
// compared with ==.
std::string decoded(const std::string& path) { return toolRun::run("mpg123 -q -s " + shellQuoted(path)).out; }

class id3WriterOnLameFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // 1.5 seconds of 16-bit stereo at 44,100 Hz is about 264,600 bytes of samples, well above
        // the 100,000 the test asks for after decoding.
        ASSERT_EQ(toolRun::run("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(m_wav) + " synth 1.5 sine 440 gain -6").status, 0);
    }
    std::string lame(const std::string& name, const std::string& options) {
        const std::string out = m_dir.file(name);
        // EXPECT and not ASSERT, because ASSERT can only return from a void function.
        EXPECT_EQ(toolRun::run("lame --quiet -b 128 " + options + " " + shellQuoted(m_wav) + " " + shellQuoted(out)).status, 0);
        return out;
    }

    testFiles::tempDir m_dir;
    // Declared after m_dir because its initializer calls m_dir.file().
    std::string m_wav = m_dir.file("tone.wav");
};

struct lameCase {
    const char* name;
    const char* options;
    // 0 is a real case, a tag with no padding, so the mark for no such tag has to be another
    // value.
    std::size_t ourPadding;  // with a tag of our own in front (SIZE_MAX: none)
    const char* title;
    const char* artist;
    int version;
};
static const lameCase kFiles[] = {
    {"no tag", "", SIZE_MAX, "-", "-", 3},
    {"ID3v1 only", "--id3v1-only --tt Song --ta Band", SIZE_MAX, "Song", "Band", 3},
    {"tag with room", "", 512, "Ours", "-", 3},
    {"tag without padding", "", 0, "Ours", "-", 3},
    {"lame's own version-2.3 tag", "--id3v2-only --tt Song --ta Band", SIZE_MAX, "Song", "Band", 3},
};

TEST_F(id3WriterOnLameFiles, mutagenReadsTheGainAndTheOldTitlesAndTheAudioIsUnchanged) {
    for (const auto& k : kFiles) {
        SCOPED_TRACE(k.name);
        // The index from the pointer difference gives each case its own file; k must stay a
        // reference into kFiles for this.
        std::string file = lame(std::string("f") + std::to_string(&k - kFiles) + ".mp3", k.options);
        if (k.ourPadding != SIZE_MAX) {
            id3test::tagSpec spec;
            spec.frames = id3test::textFrame(3, "TIT2", "Ours");
            spec.padding = k.ourPadding;
            id3test::bytes content = id3test::tag(spec);
            const std::string audio = toolRun::bytesOf(file);
            content.insert(content.end(), audio.begin(), audio.end());
            ASSERT_TRUE(id3test::writeFile(file, content));
        }
        const std::string pcm = decoded(file);
        // Without this, two failed decodings would both be empty and compare equal below.
        ASSERT_GT(pcm.size(), 100000u);
        addReplayGain(file, "-6.52 db");
        EXPECT_EQ(mutagenView(file), std::string("gain=-6.52 db\ntitle=") + k.title + "\nartist=" + k.artist +
                                         "\nversion=" + std::to_string(k.version) + "\n");
        EXPECT_EQ(decoded(file), pcm);
    }
}

} // namespace
