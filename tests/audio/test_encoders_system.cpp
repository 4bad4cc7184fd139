// End to end inside the process: one generated tone through the distribution buffer into four
// endpoints at once; each ring's bytes, written to a file, decode with ffprobe/ffmpeg to the
// right codec, rate, channel count and length, with the tone where it was.

#include <memory>
#include <string>

#include "encoderTestSupport.h"
#include "pcmTestSupport.h"
#include "platform/encodedAudio.h"

using namespace enctest;

namespace {
class encodersSystem : public encoderFixture {};

struct endpointCase {
    const char* type;
    int rate, channels, bitRate;
    const char* codec;
};
const endpointCase ENDPOINTS[] = {
    {"mp3", 44100, 2, 128000, "mp3"},
    {"mpeg", 22050, 1, 64000, "mp3"},
    {"aacp", 44100, 2, 96000, "aac"},
    {"aacp", 48000, 2, 128000, "aac"},
};
} // namespace

TEST_F(encodersSystem, toneThroughTheDistributionBufferDecodesAtEveryEndpoint)
{
    const double toneHz = 1000.0, seconds = 5.0;
    std::vector<std::unique_ptr<abstractEncoder>> encoders;
    for (const endpointCase& c : ENDPOINTS)
        encoders.emplace_back(createEncoderThread(endpoint(c.type, c.rate, c.channels, c.bitRate)));
    for (auto& e : encoders) e->start();

    // The decode side at 44.1 kHz stereo, in blocks of 0.1 s, then a silent second. An encoder
    // takes a block before it has encoded all of it; it comes back for the next only once it
    // has, so a last block of two samples, once taken, shows that the tone and the silent
    // second went to every codec and out to its ring.
    const std::vector<int16_t> pcm = pcmtest::tone(toneHz, 44100, 2, static_cast<size_t>(44100 * seconds), 12000);
    deliver(pcm, 44100, 2, 4410);
    deliver(std::vector<int16_t>(44100 * 2, 0), 44100, 2, 44100);
    deliver(std::vector<int16_t>(2 * 2, 0), 44100, 2, 2);
    setStopFlag(true);
    for (auto& e : encoders) e->join();

    encodedAudio::tempDir dir;
    for (size_t i = 0; i < encoders.size(); ++i) {
        const endpointCase& c = ENDPOINTS[i];
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" +
                     std::to_string(c.bitRate));
        const std::string path = dir.file("endpoint" + std::to_string(i) + (c.codec == std::string("mp3") ? ".mp3" : ".aac"));
        encodedAudio::writeFile(path, readAll(*encoders[i]->outputBuffer()));

        const encodedAudio::probeResult p = encodedAudio::probe(path);
        EXPECT_EQ(c.codec, p.codec);
        EXPECT_EQ(c.rate, p.sampleRate);
        EXPECT_EQ(c.channels, p.channels);

        const std::vector<int16_t> decoded = encodedAudio::decode(path);
        const double length = static_cast<double>(decoded.size()) / c.channels / c.rate;
        // The tone and the silent second, less what the codec still holds (its delay and one
        // partial frame), plus the delay it puts in front.
        EXPECT_GE(length, seconds + 1.0 - 0.1);
        EXPECT_LE(length, seconds + 1.0 + 0.1);
        // The tone sits in the first five seconds.
        const size_t toneValues = std::min(decoded.size(), static_cast<size_t>(seconds * c.rate) * c.channels);
        std::vector<int16_t> toneOnly(decoded.begin(), decoded.begin() + toneValues);
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_NEAR(toneHz, encodedAudio::peakFrequency(toneOnly, c.rate, c.channels, ch), 3.0);
    }
}
