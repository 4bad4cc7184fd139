// Seconds of audio the resampler converts per CPU-second, for the conversions an
// endpoint meets: lowering the rate (which low-passes the input first), raising it,
// and channel changes at one rate. Best of several runs.
//
//   bench_resampler [seconds of audio per run, default 60] [runs, default 5]

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/resampler.h"

namespace {

struct benchCase {
    const char* label;
    int inRate, inChannels, outRate, outChannels;
};

const benchCase CASES[] = {
    {"44.1/2 -> 22.05/2", 44100, 2, 22050, 2},
    {"44.1/2 -> 22.05/1", 44100, 2, 22050, 1},
    {"48/2 -> 44.1/2", 48000, 2, 44100, 2},
    {"44.1/2 -> 32/2", 44100, 2, 32000, 2},
    {"48/2 -> 8/1", 48000, 2, 8000, 1},
    {"44.1/2 -> 48/2", 44100, 2, 48000, 2},
    {"22.05/1 -> 44.1/2", 22050, 1, 44100, 2},
};

// What the decode thread hands over per block, about.
const std::size_t BLOCK_FRAMES = 4608;

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// A few partials and some noise at about -10 dBFS.
std::vector<std::int16_t> programme(int rate, int channels, double seconds)
{
    std::mt19937 gen(4321);
    std::normal_distribution<double> noise(0.0, 500.0);
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> pcm(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v = 4000.0 * std::sin(2 * M_PI * 220.0 * t) + 2000.0 * std::sin(2 * M_PI * 1760.0 * t) +
                         1000.0 * std::sin(2 * M_PI * 9000.0 * t);
        for (int c = 0; c < channels; ++c)
            pcm[i * channels + c] = static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, v + noise(gen))));
    }
    return pcm;
}

// CPU seconds for one pass over the PCM; the checksum keeps the work from being dropped.
double runOnce(const benchCase& c, const std::vector<std::int16_t>& pcm, std::int64_t& checksum)
{
    resampler r(c.inRate, c.inChannels, c.outRate, c.outChannels);
    std::vector<std::int16_t> out(BLOCK_FRAMES * 12 + 64);
    const std::size_t block = BLOCK_FRAMES * static_cast<std::size_t>(c.inChannels);
    const double start = cpuSeconds();
    for (std::size_t pos = 0; pos < pcm.size(); pos += block) {
        const std::size_t n = std::min(block, pcm.size() - pos);
        const unsigned got = r.process(pcm.data() + pos, static_cast<unsigned>(n * 2), out.data(),
                                       static_cast<unsigned>(out.size() * 2));
        if (got) checksum += out[got / 2 - 1];
    }
    return cpuSeconds() - start;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_resampler [seconds of audio per run] [runs]\n");
        return 2;
    }
    std::int64_t checksum = 0;
    std::printf("%-20s %14s\n", "conversion", "x real time");
    for (const benchCase& c : CASES) {
        const std::vector<std::int16_t> pcm = programme(c.inRate, c.inChannels, seconds);
        double best = 1e30;
        for (int i = 0; i < runs; ++i) best = std::min(best, runOnce(c, pcm, checksum));
        std::printf("%-20s %14.0f\n", c.label, seconds / best);
    }
    std::fprintf(stderr, "(checksum %lld)\n", static_cast<long long>(checksum));
    return 0;
}
