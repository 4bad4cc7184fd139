// The frame clock on real encoders' streams (lame, ffmpeg), joined at 150 random points each
// as a relay or a reconnected sender joins a stream: the play time of the frames after the cut
// is counted within one frame.
#include "audio/mpegAudioHeader.h"
#include "audio/mpegFrameClock.h"
#include "audio/mpegFrameSync.h"
#include "audio/decoderTestSupport.h"
#include "platform/adtsHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace decodertest;

namespace {

struct frameTruth {
    std::vector<std::size_t> starts;
    std::vector<double> seconds;
};

// The frames of a clean file, chained from its first header.
frameTruth chain(const bytes& file, bool adts)
{
    frameTruth t;
    std::size_t at = 0;
    while (at + 7 <= file.size()) {
        std::uint32_t length = 0;
        double seconds = 0;
        if (adts) {
            const adtsFrameInfo info = adtsHeaderAt(&file[at]);
            if (!info.valid) break;
            length = info.frameBytes;
            seconds = static_cast<double>(info.samples) / info.sampleRate;
        } else {
            const audioFrameInfo info = parseMPEGAudioHeaderAt(&file[at]);
            if (!info.valid) break;
            length = info.frameBytes;
            seconds = static_cast<double>(info.samples) / info.sampleRate;
        }
        if (at + length > file.size()) break;
        t.starts.push_back(at);
        t.seconds.push_back(seconds);
        at += length;
    }
    return t;
}

}  // namespace

TEST(mpegFrameClockOnToolStreams, joinedAtRandomPointsCountsWithinOneFrame)
{
    tempDir d;
    // -R: the same noise on every run.
    run("sox -R -n -r 44100 -c 2 -b 16 '" + d.file("music.wav") +
        "' synth 30 pinknoise synth 30 sine amod 3 50 gain -8");
    run("sox -R -n -r 8000 -c 1 -b 16 '" + d.file("voice.wav") + "' synth 30 pinknoise gain -8");
    static const struct {
        const char* name;
        const char* command;  // %in and %out stand for the files
        const char* input;
        bool adts;
    } streams[] = {
        {"MP3 CBR 320k", "lame --quiet -b 320 %in %out", "music.wav", false},
        {"MP3 VBR", "lame --quiet -V 2 %in %out", "music.wav", false},
        {"MPEG-2.5 8 kHz", "lame --quiet -b 16 %in %out", "voice.wav", false},
        {"AAC in ADTS", "ffmpeg -v quiet -y -i %in -c:a aac -b:a 96k -f adts %out", "music.wav", true},
    };
    std::mt19937 random(4242);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        std::string command = s.command;
        const std::string out = d.file(std::string(s.name).substr(0, 3) + std::to_string(&s - streams) + ".out");
        command.replace(command.find("%in"), 3, "'" + d.file(s.input) + "'");
        command.replace(command.find("%out"), 4, "'" + out + "'");
        run(command);
        const bytes file = readFile(out);
        const frameTruth truth = chain(file, s.adts);
        ASSERT_GT(truth.starts.size(), 200u);
        ASSERT_GT(truth.starts.back(), file.size() - 8200) << "the chain of frames broke off";
        if (std::string(s.name) == "MPEG-2.5 8 kHz") {
            const audioFrameInfo first = parseMPEGAudioHeaderAt(&file[truth.starts[1]]);
            ASSERT_EQ(8000u, first.sampleRate);
        }
        const double frameSeconds = *std::max_element(truth.seconds.begin(), truth.seconds.end());
        int off = 0;
        for (int cut = 0; cut < 150; ++cut) {
            // Cut where the stream goes on past the longest wait for a header's confirmation: a
            // stream that ends right after the cut may end with its last frames still held
            // behind a false header (in a live stream more bytes come and settle it).
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, file.size() - 1 - mpegFrameSync::kMostHeld)(random);
            double sent = 0;
            for (std::size_t i = 0; i < truth.starts.size(); ++i)
                if (truth.starts[i] >= at) sent += truth.seconds[i];
            mpegFrameClock clock;
            const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 8192)(random);
            for (std::size_t p = at; p < file.size(); p += piece)
                clock.add(&file[p], std::min(piece, file.size() - p));
            if (std::fabs(clock.seconds() - sent) > frameSeconds * 1.001) {
                ++off;
                ADD_FAILURE() << "cut at " << at << " of " << file.size() << ": " << clock.seconds()
                              << " s counted, " << sent << " s sent";
            }
        }
        EXPECT_EQ(0, off);
    }
}
