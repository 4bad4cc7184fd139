// The loudness analysis on signals made here: silence, tracks shorter than
// one window, the rate table, channel handling and the top of the histogram.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "metadata/replayGainAnalysis.h"
#include "rgSignals.h"

namespace {

// Feeds interleaved samples to a fresh analysis in blocks of a chosen number of frames and returns
// the gain it reports. The tests compare such gains with each other or with the fixed reference of
// 64.82 dB, from which the measured level is subtracted. Sizes in the tests are chosen around the
// window length, since only full windows count. An empty sample list makes no analyze call at all
// and goes straight to gain().
float measure(std::uint32_t rate, std::uint32_t channels, const std::vector<float>& samples, std::size_t block = 4096) {
    auto a = replayGainAnalysis::create(rate);
    EXPECT_NE(a, nullptr);
    // NAN equals nothing, so a caller's EXPECT_EQ fails as well instead of matching by chance.
    if (!a) return NAN;
    const std::size_t frames = samples.size() / channels;
    for (std::size_t at = 0; at < frames; at += block) {
        // The last block may be shorter: 88200 frames in blocks of 4096 end with one of 2184.
        const std::size_t n = std::min(block, frames - at);
        a->analyze(samples.data() + at * channels, channels, n);
    }
    return a->gain();
}

struct rateCase {
    std::uint32_t rate;
    int window;
};
// A window is a twentieth of a second, rounded to the nearest frame: 22050 / 20 = 1102.5 gives
// 1103, and 11025 / 20 = 551.25 gives 551.
static const rateCase kRates[] = {{96000, 4800}, {88200, 4410}, {64000, 3200}, {48000, 2400},
                                  {44100, 2205}, {32000, 1600}, {24000, 1200}, {22050, 1103},
                                  {16000, 800},  {12000, 600},  {11025, 551},  {8000, 400}};

TEST(replayGainAnalysis, everyRateOfTheTableHasItsWindowAndOthersGetNoState) {
    for (const auto& k : kRates) {
        auto a = replayGainAnalysis::create(k.rate);
        ASSERT_NE(a, nullptr) << k.rate;
        EXPECT_EQ(a->windowLength(), k.window) << k.rate;
    }
    // 44101 shows that a rate next to a table entry is not matched to it.
    for (std::uint32_t rate : {0u, 37800u, 192000u, 44101u}) EXPECT_EQ(replayGainAnalysis::create(rate), nullptr) << rate;
}

TEST(replayGainAnalysis, threeSecondsOfSilenceAt44100GiveTheReferenceLevel) {
    const std::vector<float> silence(44100 * 3 * 2, 0.0f);
    const float gain = measure(44100, 2, silence);
    EXPECT_FLOAT_EQ(gain, 64.82f);
    EXPECT_EQ(replayGainText(gain), "64.82 db");
}

TEST(replayGainAnalysis, aTrackShorterThanOneWindowGivesZero) {
    const auto loud = rgSignals::toFloats(rgSignals::sine(44100, 2, 1.0, 1000, 0.9));
    // 2204 frames are one short of the 2205-frame window. The zero here means nothing was
    // measured, unlike silence, which gives 64.82.
    EXPECT_EQ(measure(44100, 2, std::vector<float>(loud.begin(), loud.begin() + 2204 * 2)), 0.0f);
    EXPECT_EQ(measure(44100, 2, {}), 0.0f);
    EXPECT_EQ(replayGainText(0.0f), "0 db");
}

TEST(replayGainAnalysis, exactlyOneWindowCountsAndAnUnfinishedLastWindowDoesNot) {
    const auto tone = rgSignals::toFloats(rgSignals::sine(44100, 2, 1.0, 1000, 0.5));
    const std::vector<float> one(tone.begin(), tone.begin() + 2205 * 2);
    // The second window lacks one frame, so its samples must not affect the result.
    const std::vector<float> oneAndABit(tone.begin(), tone.begin() + (2205 + 2204) * 2);
    const float g1 = measure(44100, 2, one);
    EXPECT_NE(g1, 0.0f);
    EXPECT_LT(g1, 64.82f);
    EXPECT_EQ(measure(44100, 2, oneAndABit), g1);
    // The level is a whole number of 0.01 dB steps below the reference.
    const double steps = (64.82 - g1) * 100.0;
    // A float holds g1 to within a few millionths of a dB; times 100 that stays below the
    // tolerance of 1e-3.
    EXPECT_NEAR(steps, std::round(steps), 1e-3);
}

TEST(replayGainAnalysis, monoEqualsStereoWithIdenticalChannelsAndExtraChannelsAreIgnored) {
    const auto mono = rgSignals::whiteNoise(44100 * 2, 1, 7, 0.3);
    std::vector<std::int16_t> stereo, six;
    const auto other = rgSignals::whiteNoise(44100 * 2, 4, 99, 0.9);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        stereo.insert(stereo.end(), {mono[i], mono[i]});
        // The four extra channels carry different noise, so mixing them in would change the gain.
        six.insert(six.end(), {mono[i], mono[i], other[i * 4], other[i * 4 + 1], other[i * 4 + 2], other[i * 4 + 3]});
    }
    const float m = measure(44100, 1, rgSignals::toFloats(mono));
    EXPECT_EQ(m, measure(44100, 2, rgSignals::toFloats(stereo)));
    EXPECT_EQ(m, measure(44100, 6, rgSignals::toFloats(six)));
    // Rules out that the three results agree merely because they were measured as silence.
    EXPECT_NE(m, 64.82f);
}

TEST(replayGainAnalysis, blockSizesDoNotChangeTheResult) {
    const auto noise = rgSignals::toFloats(rgSignals::pinkNoise(48000, 2, 2.0, 3));
    // The block size counts frames and noise.size() counts samples, twice as many, so one call
    // takes the whole signal.
    const float whole = measure(48000, 2, noise, noise.size());
    // Blocks of 1 and 7 frames split windows, 2400 is exactly one window at 48000 Hz, and 4096
    // spans a window's end, so state must carry over between calls.
    for (std::size_t block : {1u, 7u, 2400u, 4096u}) EXPECT_EQ(measure(48000, 2, noise, block), whole) << block;
}

TEST(replayGainAnalysis, levelsAboveTheTopStepAreHeldThere) {
    // Far beyond 16-bit values: every window lands in the top step.
    const auto tone = rgSignals::toFloats(rgSignals::sine(8000, 1, 1.0, 1000, 1.0));
    std::vector<float> huge(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) huge[i] = tone[i] * 1e4f;
    // The top step is 119.99 dB, so the lowest possible gain is 64.82 - 119.99 = -55.17.
    EXPECT_NEAR(measure(8000, 1, huge), 64.82 - 119.99, 1e-4);
}

} // namespace
