// The replay-gain calculator over the program's own decoders, on files made
// by the real tools: each file is measured, tagged and replaced, its tag read
// back by the tools, its audio decoded again and found unchanged; a WAV file
// is measured and left as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "audio/replayGainDecoders.h"
#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "metadata/replayGainCalculator.h"
#include "metadata/replayGainFiles.h"
#include "support/startGate.h"
#include "support/thread.h"
#include "../metadata/toolRun.h"

using toolRun::run;
using toolRun::shellQuoted;

namespace {

class oneFile final : public replayGainFiles {
public:
    explicit oneFile(std::string path) : m_path(std::move(path)) {}
    uniString::utf8 nextReplayGainPath() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return uniString::utf8(std::exchange(m_path, std::string()));
    }

private:
    std::mutex m_lock;
    std::string m_path;
};

struct formatCase {
    const char* name;
    const char* make;     // %w: the tone's WAV, %o: the file made
    const char* decode;   // %o: the file; raw PCM on standard output
    const char* showTag;  // prints the stored gain; empty: no tag expected
    const char* tagPrefix;
};
static const formatCase kFormats[] = {
    {"song.mp3", "lame --quiet -b 128 %w %o", "mpg123 -q -s %o",
     "/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3; print(ID3(sys.argv[1]).getall('TXXX:replaygain_track_gain')[0].text[0])\" %o",
     "-"},
    {"song.flac", "flac -s -f -o %o %w", "flac -s -d -c --force-raw-format --endian=little --sign=signed %o",
     "metaflac --show-tag=REPLAYGAIN_TRACK_GAIN %o", "REPLAYGAIN_TRACK_GAIN=-"},
    {"song.ogg", "oggenc -Q -o %o %w", "oggdec -Q -R -o - %o", "vorbiscomment -l %o", "REPLAYGAIN_TRACK_GAIN=-"},
    {"song.wav", "cp %w %o", "cat %o", "", ""},
};

std::string fill(std::string text, const std::string& wav, const std::string& out) {
    for (std::size_t at; (at = text.find("%w")) != std::string::npos;) text.replace(at, 2, shellQuoted(wav));
    for (std::size_t at; (at = text.find("%o")) != std::string::npos;) text.replace(at, 2, shellQuoted(out));
    return text;
}

TEST(replayGainWithTheProgramsDecoders, eachFormatIsTaggedAndItsAudioDecodesAsBefore) {
    setStopFlag(false);
    testFiles::tempDir music, work;
    testConfig::loadOptions("replaygaintmpdir=" + work.path() + "/");
    const std::string wav = work.file("tone.wav");
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(wav) + " synth 3 sine 1000 gain -6").status, 0);
    const decoderFactory factory;
    const replayGainDecoders decoding(factory);
    for (const auto& k : kFormats) {
        SCOPED_TRACE(k.name);
        if (!factory.make(uniString::utf8(std::filesystem::path(k.name).extension().string().substr(1)))) {
            ADD_FAILURE() << "no decoder for " << k.name;
            continue;
        }
        const std::string file = music.file(k.name);
        ASSERT_EQ(run(fill(k.make, wav, file)).status, 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        const std::string pcm = run(fill(k.decode, wav, file)).out;
        const std::string before = toolRun::bytesOf(file);
        ASSERT_GT(pcm.size(), 100000u);

        testLog::capture log;
        oneFile files(file);
        startGate gate;
        replayGainCalculator calculator(files, gate, decoding);
        calculator.processNextFile();
        EXPECT_EQ(log.count("[RGCALC] Calculating replay gain for " + file), 1u);

        EXPECT_EQ(run(fill(k.decode, wav, file)).out, pcm);
        if (*k.showTag) {
            const std::string tag = run(fill(k.showTag, wav, file)).out;
            EXPECT_NE(tag.find(k.tagPrefix), std::string::npos) << tag;
            EXPECT_NE(tag.find(" db"), std::string::npos) << tag;
        } else {
            EXPECT_EQ(toolRun::bytesOf(file), before);
        }
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(toolRun::entriesIn(work.path()), 1u);  // the tone alone
        // Measured once: the tag it wrote makes the next look skip the file.
        oneFile again(file);
        replayGainCalculator second(again, gate, decoding);
        log.clear();
        second.processNextFile();
        EXPECT_EQ(log.count("Calculating replay gain"), *k.showTag ? 0u : 1u);
    }
    g_config.reset();
}

} // namespace
