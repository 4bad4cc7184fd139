// The loudness analysis against metaflac --add-replay-gain on the same PCM:
// a 1 kHz sine and pink noise at 44.1 and 48 kHz.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/tempDir.h"
#include "metadata/replayGainAnalysis.h"
#include "rgSignals.h"

namespace {

// Measures the same PCM twice, once with replayGainAnalysis in memory and once by encoding it to
// FLAC and letting metaflac tag it, then compares the two gains. The reference travels through
// files and a shell: raw samples, a FLAC file, then the tag's text read back through a pipe. A
// command that cannot be started gives empty text here, which the search for the tag's "=" then
// reports.
std::string output(const std::string& command) {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    ::pclose(p);
    return text;
}

// metaflac's track gain for the PCM, in dB.
double metaflacGain(const testFiles::tempDir& dir, const std::vector<std::int16_t>& pcm, std::uint32_t rate) {
    const std::string raw = dir.file("pcm.raw"), flac = dir.file("pcm.flac");
    {
        // The inner block closes the stream, so the samples are on disk before flac reads them.
        std::ofstream out(raw, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    }
    // Raw PCM has no header, so its format is spelled out. The channel count is fixed, so the PCM
    // passed in must be stereo. The -f lets later cases overwrite the same file.
    const std::string encode = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                               "--sample-rate=" + std::to_string(rate) + " -o '" + flac + "' '" + raw + "'";
    EXPECT_EQ(std::system(encode.c_str()), 0);
    EXPECT_EQ(std::system(("metaflac --add-replay-gain '" + flac + "'").c_str()), 0);
    const std::string tag = output("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN '" + flac + "'");
    const auto eq = tag.find('=');
    EXPECT_NE(eq, std::string::npos) << tag;
    // Number parsing stops at the unit after the value. Without a tag, NAN makes the comparison in
    // the test fail too.
    return eq == std::string::npos ? NAN : std::atof(tag.c_str() + eq + 1);
}

struct signalCase {
    const char* name;
    std::uint32_t rate;
    bool pink;
};
static const signalCase kSignals[] = {
    {"sine 44100", 44100, false}, {"sine 48000", 48000, false}, {"pink 44100", 44100, true}, {"pink 48000", 48000, true}};

TEST(replayGainAnalysisAgainstMetaflac, sineAndPinkNoiseAgreeWithinTwoHundredthsOfADecibel) {
    testFiles::tempDir dir;
    for (const auto& k : kSignals) {
        SCOPED_TRACE(k.name);
        const auto pcm = k.pink ? rgSignals::pinkNoise(k.rate, 2, 8.0, 11) : rgSignals::sine(k.rate, 2, 8.0, 1000, 0.5);
        auto a = replayGainAnalysis::create(k.rate);
        ASSERT_NE(a, nullptr);
        const auto floats = rgSignals::toFloats(pcm);
        // The count is in frames, half the number of stereo samples.
        a->analyze(floats.data(), 2, floats.size() / 2);
        // The analysis moves in steps of 0.01 dB, so the tolerance allows two of them.
        EXPECT_NEAR(a->gain(), metaflacGain(dir, pcm, k.rate), 0.02);
    }
}

} // namespace
