// Resampler: exact output positions and lengths for rate and channel
// conversions, block-split invariance, format changes mid-stream, its errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/antiAliasFilter.h"
#include "audio/pcmTestSupport.h"
#include "audio/resampler.h"
#include "common/logCapture.h"

namespace {

struct format {
    int inRate, inChannels, outRate, outChannels;
};

std::string name(const format& f) {
    return std::to_string(f.inRate) + "/" + std::to_string(f.inChannels) + "->" + std::to_string(f.outRate) + "/" +
           std::to_string(f.outChannels);
}

// Output sample of one channel for output frame k (counted from 1 since the
// last reset), in closed form: position k * in / out, interpolated from input
// frames floor(p) - 4 .. floor(p) - 1 with the kernel row of the fraction.
std::int32_t closedForm(const std::vector<std::int16_t>& in, int inChannels, int channel, std::int64_t k, int inRate,
                        int outRate) {
    const std::int64_t num = k * inRate;
    const std::int64_t p = num / outRate;
    const std::int64_t phase = 128 * (num % outRate) / outRate;
    const std::int64_t frames = static_cast<std::int64_t>(in.size()) / inChannels;
    std::int64_t acc = 0;
    for (int i = 0; i < 4; ++i) {
        const std::int64_t frame = p - 4 + i;
        const std::int64_t v = (frame >= 0 && frame < frames) ? in[frame * inChannels + channel] : 0;
        acc += v * resamplerKernel[phase][i];
    }
    const auto y = static_cast<std::int64_t>(static_cast<double>(acc) * 0.9);
    return static_cast<std::int32_t>(y >= 0 ? y / 32768 : -((-y + 32767) / 32768)); // floor division
}

// The input as the interpolation sees it: low-passed per channel when the
// rate goes down.
std::vector<std::int16_t> lowPassed(const std::vector<std::int16_t>& in, const format& f) {
    if (f.outRate >= f.inRate) return in;
    std::vector<std::int16_t> out(in.size());
    for (int c = 0; c < f.inChannels; ++c) {
        antiAliasFilter lp(f.inRate, f.outRate);
        for (std::size_t i = static_cast<std::size_t>(c); i < in.size(); i += static_cast<std::size_t>(f.inChannels))
            out[i] = lp.push(in[i]);
    }
    return out;
}

std::vector<std::int16_t> closedFormStream(const std::vector<std::int16_t>& raw, const format& f,
                                           std::size_t outFrames) {
    const std::vector<std::int16_t> in = lowPassed(raw, f);
    std::vector<std::int16_t> out;
    for (std::size_t k = 1; k <= outFrames; ++k) {
        const std::int32_t left = closedForm(in, f.inChannels, 0, static_cast<std::int64_t>(k), f.inRate, f.outRate);
        const std::int32_t right =
            f.inChannels == 2 ? closedForm(in, 2, 1, static_cast<std::int64_t>(k), f.inRate, f.outRate) : left;
        if (f.outChannels == 2) {
            out.push_back(static_cast<std::int16_t>(left));
            out.push_back(static_cast<std::int16_t>(right));
        } else {
            out.push_back(static_cast<std::int16_t>(f.inChannels == 2 ? (left + right) / 2 : left));
        }
    }
    return out;
}

// Runs the input through r in blocks of the given frame counts (the last
// block takes the rest) and returns everything produced.
std::vector<std::int16_t> runBlocks(resampler& r, const std::vector<std::int16_t>& in, int inChannels,
                                    const std::vector<std::size_t>& blockFrames) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> scratch(1 << 20);
    std::size_t frame = 0;
    const std::size_t frames = in.size() / inChannels;
    for (std::size_t i = 0; frame < frames; ++i) {
        std::size_t n = i < blockFrames.size() ? blockFrames[i] : frames - frame;
        if (n > frames - frame) n = frames - frame;
        const unsigned got = r.process(in.data() + frame * inChannels, static_cast<unsigned>(n * 2 * inChannels),
                                       scratch.data(), static_cast<unsigned>(scratch.size() * 2));
        out.insert(out.end(), scratch.begin(), scratch.begin() + got / 2);
        frame += n;
    }
    return out;
}

const format conversions[] = {
    {44100, 2, 22050, 1}, {32000, 1, 48000, 1}, {48000, 2, 32000, 2}, {8000, 1, 48000, 2},
    {44100, 2, 48000, 2}, {48000, 2, 44100, 2}, {44100, 1, 44100, 2}, {44100, 2, 44100, 1},
    {22050, 2, 44100, 1}, {96000, 1, 8000, 2},
};

} // namespace

TEST(rational64, arithmeticKeepsDenominators) {
    rational64 zero;
    EXPECT_EQ(0, zero.numerator);
    EXPECT_EQ(1, zero.denominator);

    rational64 q(3, 4);
    q /= 2;
    EXPECT_EQ(3, q.numerator);
    EXPECT_EQ(8, q.denominator);
    EXPECT_EQ(-3, rational64(-7, 2).integerPart()); // truncates toward zero

    rational64 a(1, 2), b(1, 3);
    commonDenominator(a, b);
    EXPECT_EQ(3, a.numerator);
    EXPECT_EQ(6, a.denominator);
    EXPECT_EQ(2, b.numerator);
    EXPECT_EQ(6, b.denominator);

    rational64 sum(1, 2);
    sum += rational64(1, 3);
    EXPECT_EQ(5, sum.numerator);
    EXPECT_EQ(6, sum.denominator);
    rational64 same(1, 6);
    same += rational64(2, 6); // equal denominators: never reduced
    EXPECT_EQ(3, same.numerator);
    EXPECT_EQ(6, same.denominator);

    rational64 seven(7, 3);
    seven -= 2;
    EXPECT_EQ(1, seven.numerator);
    EXPECT_EQ(3, seven.denominator);
    rational64 five(5);
    five -= 2;
    EXPECT_EQ(3, five.numerator);
    EXPECT_EQ(1, five.denominator);
}

TEST(resamplerKernel, referenceRowsSymmetryAndHeadroom) {
    static const struct {
        int row;
        std::int32_t c[4];
    } rows[] = {
        {0, {3855, 25256, 3999, -343}},     {1, {3714, 25250, 4145, -352}},    {2, {3575, 25240, 4294, -362}},
        {8, {2795, 25075, 5239, -419}},     {16, {1897, 24591, 6630, -498}},   {24, {1155, 23819, 8159, -574}},
        {32, {561, 22783, 9805, -640}},     {40, {102, 21514, 11541, -688}},   {48, {-234, 20050, 13332, -706}},
        {56, {-467, 18432, 15141, -681}},   {63, {-599, 16926, 16706, -613}},  {64, {-613, 16706, 16926, -599}},
    };
    for (const auto& r : rows)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.c[i], resamplerKernel[r.row][i]) << "row " << r.row << " tap " << i;

    std::int32_t largestAbsSum = 0;
    for (int row = 0; row < 128; ++row) {
        std::int32_t sum = 0, absSum = 0;
        std::int64_t most = 0, least = 0;
        for (int i = 0; i < 4; ++i) {
            const std::int32_t c = resamplerKernel[row][i];
            EXPECT_EQ(c, resamplerKernel[127 - row][3 - i]) << "row " << row;
            sum += c;
            absSum += c < 0 ? -c : c;
            most += c > 0 ? 32767LL * c : -32768LL * c;
            least += c > 0 ? -32768LL * c : 32767LL * c;
        }
        EXPECT_GE(sum, 32420) << "row " << row;
        EXPECT_LE(sum, 32767) << "row " << row;
        if (absSum > largestAbsSum) largestAbsSum = absSum;
        // The worst input for this row still fits in 16 bits after the 0.9 factor.
        EXPECT_LE(static_cast<std::int64_t>(most * 0.9) >> 15, 32767) << "row " << row;
        EXPECT_GE(static_cast<std::int64_t>(least * 0.9) >> 15, -32768) << "row " << row;
    }
    EXPECT_EQ(34844, largestAbsSum);
}

TEST(resampler, equalFormatsCopyByteExact) {
    resampler r(44100, 2, 44100, 2);
    EXPECT_TRUE(r.isPassThrough());
    const auto in = pcmtest::noise(2000, 1);
    std::vector<std::int16_t> out(in.size());
    EXPECT_EQ(4000u, r.process(in.data(), 4000, out.data(), 4000));
    EXPECT_EQ(in, out);
}

TEST(resampler, outputLengths) {
    static const struct {
        format f;
        std::size_t inFrames;
        std::size_t outFrames;
    } cases[] = {
        {{44100, 2, 22050, 1}, 1000, 500}, {{32000, 1, 48000, 1}, 1000, 1500}, {{48000, 2, 32000, 2}, 1000, 667},
        {{8000, 1, 48000, 2}, 100, 600},   {{44100, 2, 48000, 2}, 4410, 4800}, {{48000, 2, 44100, 2}, 4800, 4410},
        {{44100, 1, 44100, 2}, 1000, 1000}, {{44100, 2, 44100, 1}, 1000, 1000}, {{22050, 2, 44100, 2}, 3, 6},
        {{44100, 2, 48000, 2}, 1, 2},
    };
    for (const auto& c : cases) {
        resampler r(c.f.inRate, c.f.inChannels, c.f.outRate, c.f.outChannels);
        const auto in = pcmtest::noise(c.inFrames * c.f.inChannels, 2);
        std::vector<std::int16_t> out(1 << 16);
        const unsigned got = r.process(in.data(), static_cast<unsigned>(in.size() * 2), out.data(),
                                       static_cast<unsigned>(out.size() * 2));
        EXPECT_EQ(c.outFrames * 2 * c.f.outChannels, got) << name(c.f);
    }
}

TEST(resampler, impulseAtSameRateIsDelayedThreeFramesAndSmoothed) {
    // Mono to stereo at one rate: every output frame takes fraction 0 (row 0).
    resampler r(44100, 1, 44100, 2);
    std::vector<std::int16_t> in(20, 0);
    in[10] = 10000;
    std::vector<std::int16_t> out(64);
    ASSERT_EQ(80u, r.process(in.data(), 40, out.data(), 128));
    // Output frame k (from 1) mixes input frames k-4 .. k-1: the impulse at
    // frame 10 reaches frames 11..14 weighted by row 0 newest to oldest.
    static const std::int16_t expected[] = {-95, 1098, 6936, 1058};
    for (int k = 1; k <= 20; ++k) {
        const std::int16_t want = (k >= 11 && k <= 14) ? expected[k - 11] : 0;
        EXPECT_EQ(want, out[(k - 1) * 2]) << "frame " << k;
        EXPECT_EQ(want, out[(k - 1) * 2 + 1]) << "frame " << k;
    }
}

TEST(resampler, upsamplingTwoToThreeUsesThePhasesOfItsFractions) {
    // 32000 -> 48000: the fractions of output frames 1, 2, 3, 4 ... are
    // 2/3, 1/3, 0, 2/3 ... An impulse at input frame 0 shows, per output
    // frame, which kernel row and tap weighted it.
    static const struct {
        int frame, row, tap;
    } seen[] = {{2, 42, 3}, {3, 0, 2}, {4, 85, 2}, {5, 42, 1}, {6, 0, 0}, {7, 85, 0}};
    resampler r(32000, 1, 48000, 1);
    std::vector<std::int16_t> in(8, 0);
    in[0] = 20000;
    std::vector<std::int16_t> out(32);
    ASSERT_EQ(24u, r.process(in.data(), 16, out.data(), 64));
    EXPECT_EQ(0, out[0]); // frame 1 is taken before any input arrived
    for (const auto& s : seen) {
        const auto y = static_cast<std::int32_t>(20000.0 * resamplerKernel[s.row][s.tap] * 0.9);
        EXPECT_EQ(y >> 15, out[s.frame - 1]) << "frame " << s.frame;
    }
    for (int k = 8; k <= 12; ++k) EXPECT_EQ(0, out[k - 1]) << "frame " << k;
}

TEST(resampler, stereoToMonoIsTheTruncatedMeanOfBothChannels) {
    resampler r(44100, 2, 22050, 1);
    std::vector<std::int16_t> in;
    for (int f = 0; f < 1000; ++f) {
        in.push_back(1000);
        in.push_back(-2000);
    }
    std::vector<std::int16_t> out(500);
    ASSERT_EQ(1000u, r.process(in.data(), 4000, out.data(), 1000));
    // Settled (after the low-pass, which passes DC exactly, has filled): left
    // 1000 -> 899, right -2000 -> -1800; (899 - 1800) / 2 is -450 truncated
    // toward zero, not -451.
    const int settled = static_cast<int>(antiAliasFilter(44100, 22050).taps().size()) / 2 + 3;
    for (int k = settled; k <= 500; ++k) EXPECT_EQ(-450, out[k - 1]) << "frame " << k;
}

TEST(resampler, matchesClosedFormPositionsWhateverTheBlockSplit) {
    std::mt19937 gen(7);
    for (const auto& f : conversions) {
        const std::size_t frames = 3000;
        const auto in = pcmtest::noise(frames * f.inChannels, 11); // full scale
        resampler whole(f.inRate, f.inChannels, f.outRate, f.outChannels);
        const auto oneBlock = runBlocks(whole, in, f.inChannels, {frames});

        std::vector<std::size_t> split;
        std::uniform_int_distribution<std::size_t> size(0, 97);
        for (std::size_t sum = 0; sum < frames; sum += split.back()) split.push_back(size(gen));
        resampler pieces(f.inRate, f.inChannels, f.outRate, f.outChannels);
        const auto manyBlocks = runBlocks(pieces, in, f.inChannels, split);

        EXPECT_EQ(oneBlock, manyBlocks) << name(f);
        const std::size_t outFrames = oneBlock.size() / f.outChannels;
        EXPECT_EQ(closedFormStream(in, f, outFrames), oneBlock) << name(f);
    }
}

TEST(resampler, inputFormatChangeRestartsFromSilence) {
    const auto first = pcmtest::noise(2000, 3);
    const auto second = pcmtest::tone(440, 22050, 1, 1500, 12000);

    resampler r(44100, 2, 48000, 2);
    std::vector<std::int16_t> out(1 << 16);
    r.process(first.data(), 4000, out.data(), static_cast<unsigned>(out.size() * 2));
    r.setInputFormat(22050, 1);
    EXPECT_EQ(22050, r.inRate());
    EXPECT_EQ(1, r.inChannels());
    const auto afterChange = runBlocks(r, second, 1, {700, 800});

    resampler fresh(22050, 1, 48000, 2);
    EXPECT_EQ(runBlocks(fresh, second, 1, {1500}), afterChange);

    // The same format again changes nothing: the stream carries on.
    resampler steady(44100, 2, 48000, 2);
    const auto a = runBlocks(steady, std::vector<std::int16_t>(first.begin(), first.begin() + 600), 2, {300});
    steady.setInputFormat(44100, 2);
    resampler once(44100, 2, 48000, 2);
    auto rest = runBlocks(steady, std::vector<std::int16_t>(first.begin() + 600, first.end()), 2, {2000});
    auto joined = a;
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(runBlocks(once, first, 2, {1000}), joined);

    // Switching to the output format turns the conversion into a copy.
    r.setInputFormat(48000, 2);
    EXPECT_TRUE(r.isPassThrough());
    std::vector<std::int16_t> copy(first.size());
    EXPECT_EQ(4000u, r.process(first.data(), 4000, copy.data(), 4000));
    EXPECT_EQ(first, copy);
}

TEST(resampler, refusesFormatsItCannotConvert) {
    static const struct {
        format f;
        const char* error;
    } cases[] = {
        {{44100, 0, 44100, 2}, "configure unsupported channel count 0"},
        {{44100, 3, 44100, 2}, "configure unsupported channel count 3"},
        {{44100, 2, 44100, 6}, "configure unsupported channel count 6"},
        {{0, 2, 44100, 2}, "configure unsupported sample rate 0"},
        {{44100, 2, 0, 2}, "configure unsupported sample rate 0"},
        {{-8000, 1, 44100, 2}, "configure unsupported sample rate -8000"},
    };
    for (const auto& c : cases) {
        try {
            resampler r(c.f.inRate, c.f.inChannels, c.f.outRate, c.f.outChannels);
            ADD_FAILURE() << name(c.f) << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.error, e.what()) << name(c.f);
        }
    }

    // A refused change leaves the working format in place.
    resampler r(44100, 2, 22050, 1);
    EXPECT_THROW(r.setInputFormat(44100, 4), std::runtime_error);
    EXPECT_THROW(r.setInputFormat(0, 2), std::runtime_error);
    EXPECT_EQ(44100, r.inRate());
    EXPECT_EQ(2, r.inChannels());
    const auto in = pcmtest::noise(2000, 4);
    std::vector<std::int16_t> out(1000);
    EXPECT_EQ(1000u, r.process(in.data(), 4000, out.data(), 2000));
}

TEST(resampler, tooSmallOutputThrows) {
    const auto in = pcmtest::noise(2000, 5);

    resampler copy(44100, 2, 44100, 2);
    std::vector<std::int16_t> out(2000, 77);
    try {
        copy.process(in.data(), 4000, out.data(), 3998);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("_nullFunc output limit exceeded", e.what());
    }
    EXPECT_EQ(std::vector<std::int16_t>(2000, 77), out); // nothing copied

    resampler half(44100, 2, 22050, 2);
    resampler reference(44100, 2, 22050, 2);
    std::vector<std::int16_t> full(2000);
    reference.process(in.data(), 4000, full.data(), 4000);
    try {
        half.process(in.data(), 4000, out.data(), 42); // room for 10 frames and a half
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("_resampler output limit exceeded", e.what());
    }
    // The frames that fitted are in the output.
    EXPECT_EQ(std::vector<std::int16_t>(full.begin(), full.begin() + 20),
              std::vector<std::int16_t>(out.begin(), out.begin() + 20));
    EXPECT_EQ(0u, half.process(in.data(), 0, out.data(), 4000));
}

TEST(resampler, strayHalfFrameIsNeverRead) {
    // Three values of stereo input: only the first frame may be taken.
    resampler r(44100, 2, 44100, 1);
    const std::int16_t in[3] = {1000, 1000, 32767};
    std::vector<std::int16_t> out(8, 0);
    EXPECT_EQ(2u, r.process(in, 6, out.data(), 16));
    resampler whole(44100, 2, 44100, 1);
    std::vector<std::int16_t> expected(8, 0);
    EXPECT_EQ(2u, whole.process(in, 4, expected.data(), 16));
    EXPECT_EQ(expected, out);
}

TEST(resampler, countsBytes) {
    resampler r(44100, 2, 22050, 1);
    const auto in = pcmtest::noise(2000, 6);
    std::vector<std::int16_t> out(1000);
    r.process(in.data(), 4000, out.data(), 2000);
    r.process(in.data(), 4000, out.data(), 2000);
    EXPECT_EQ(8000u, r.bytesIn());
    EXPECT_EQ(2000u, r.bytesOut());
}

TEST(resampler, logsItsChoiceItsFormatChangesAndItsCounts) {
    testLog::capture log;
    {
        resampler copy(44100, 2, 44100, 2);
        resampler convert(44100, 2, 22050, 1);
        const auto in = pcmtest::noise(88200, 8); // one second
        std::vector<std::int16_t> out(88200);
        convert.process(in.data(), 176400, out.data(), 176400);
        convert.setInputFormat(48000, 1);
        convert.setInputFormat(48000, 1); // unchanged: no line
    }
    const std::vector<std::string> expected = {
        "I [RESAMPLER] Deactivated 44100/2 == 44100/2",
        "I [RESAMPLER] Resampling 44100/2 == 22050/1",
        "I [RESAMPLER] Resampling 48000/1 == 22050/1",
        "I [RESAMPLER] tIn=1 tOut=1 bIn=176400 bOut=44100",
        "I [RESAMPLER] tIn=0 tOut=0 bIn=0 bOut=0", // also when it never converted anything
    };
    EXPECT_EQ(expected, log.lines());
}

// Junk decoded as audio can change the format with every block: the lines of one resampler are
// limited as a peer's lines are, the last one kept with the count of those held back.
TEST(resampler, aFormatThatKeepsChangingIsLoggedAtMostOnceASecond) {
    testLog::capture log;
    {
        resampler r(44100, 2, 44100, 2);
        for (int i = 0; i < 1000; ++i) r.setInputFormat(i % 2 ? 48000 : 22050, 1 + i % 2);
    }
    // Every change is told, by a line or in the count of a later one.
    const auto [lines, told] = log.linesAndEvents("[RESAMPLER] Resampling ", 'I');
    EXPECT_LT(lines, 10u);
    EXPECT_EQ(1000u, told);
    EXPECT_EQ("I [RESAMPLER] Resampling 48000/2 == 44100/2", log.lines()[log.lines().size() - 2].substr(0, 43));
}

TEST(resampler, debugOptionLogsEveryCallThatHadInput) {
    pcmtest::loadOptions("resamplerdebug=1");
    testLog::capture log;
    {
        resampler r(44100, 2, 22050, 1);
        const auto in = pcmtest::noise(2000, 9);
        std::vector<std::int16_t> out(1000);
        r.process(in.data(), 4000, out.data(), 2000);
        r.process(in.data(), 0, out.data(), 2000);
    }
    EXPECT_TRUE(log.contains("D [RESAMPLER] 44100/2->22050/1 4000->1000"));
    EXPECT_EQ(1u, log.countStartingWith("D [RESAMPLER]"));
    pcmtest::resetOptions();
}

namespace {

// Level in dB (re full scale) of one frequency over samples [from, from +
// rate) of one channel: a whole second, so every whole-hertz frequency is an
// exact bin of the transform.
double levelDb(const std::vector<std::int16_t>& pcm, int channels, int channel, int rate, double hz,
               std::size_t from) {
    double re = 0.0, im = 0.0;
    for (int n = 0; n < rate; ++n) {
        const double v = pcm[(from + static_cast<std::size_t>(n)) * channels + channel];
        re += v * std::cos(2 * pcmtest::pi * hz * n / rate);
        im -= v * std::sin(2 * pcmtest::pi * hz * n / rate);
    }
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / rate;
    return 20.0 * std::log10(amplitude / 32768.0 + 1e-12);
}

} // namespace

// Lowering the rate folds what lies above the new Nyquist frequency back into
// the audio unless the input is low-passed first; what lies below it keeps
// the level the interpolation gives it.
TEST(resampler, loweringTheRateKeepsWhatIsAboveTheNewNyquistOut) {
    static const struct {
        format f;
        double tone;   // Hz
        double alias;  // Hz: where the tone would fold to, 0: below the new Nyquist
    } cases[] = {
        {{44100, 2, 22050, 2}, 15000, 7050},
        {{44100, 1, 22050, 1}, 15000, 7050},
        {{44100, 2, 22050, 2}, 1000, 0},
        {{48000, 2, 32000, 2}, 1000, 0},
        {{48000, 2, 44100, 2}, 1000, 0},
        {{44100, 2, 32000, 1}, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.f) + " " + std::to_string(c.tone) + " Hz");
        const std::size_t inFrames = 3 * static_cast<std::size_t>(c.f.inRate);  // three seconds
        const auto in = pcmtest::tone(c.tone, c.f.inRate, c.f.inChannels, inFrames, 16000.0);
        resampler r(c.f.inRate, c.f.inChannels, c.f.outRate, c.f.outChannels);
        const auto out = runBlocks(r, in, c.f.inChannels, {4096, 1000, 333});
        // Rates and frame counts as before.
        EXPECT_EQ(c.f.outRate, r.outRate());
        EXPECT_EQ(3u * static_cast<std::size_t>(c.f.outRate), out.size() / c.f.outChannels);

        const double input = levelDb(in, c.f.inChannels, 0, c.f.inRate, c.tone, static_cast<std::size_t>(c.f.inRate));
        const std::size_t second = static_cast<std::size_t>(c.f.outRate);  // past the filter's start
        for (int ch = 0; ch < c.f.outChannels; ++ch) {
            if (c.alias > 0) {
                const double folded = levelDb(out, c.f.outChannels, ch, c.f.outRate, c.alias, second);
                EXPECT_LE(folded, input - 50.0) << "alias " << folded << " dB, tone " << input << " dB";
                continue;
            }
            // The interpolation alone, on the unfiltered input, as before the low-pass.
            std::vector<std::int16_t> before;
            for (std::size_t k = 1; k <= out.size() / c.f.outChannels; ++k) {
                const auto v = closedForm(in, c.f.inChannels, 0, static_cast<std::int64_t>(k), c.f.inRate, c.f.outRate);
                before.push_back(static_cast<std::int16_t>(v));
            }
            const double now = levelDb(out, c.f.outChannels, ch, c.f.outRate, c.tone, second);
            const double was = levelDb(before, 1, 0, c.f.outRate, c.tone, second);
            EXPECT_NEAR(now, was, 0.2);
        }
    }
}

TEST(antiAliasFilter, symmetricTapsThatPassDCExactly) {
    static const format rates[] = {{44100, 1, 22050, 1}, {48000, 1, 44100, 1}, {96000, 1, 8000, 1}, {44100, 1, 44099, 1}};
    for (const auto& f : rates) {
        antiAliasFilter lp(f.inRate, f.outRate);
        const auto& t = lp.taps();
        ASSERT_EQ(1u, t.size() % 2) << name(f);
        long sum = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            sum += t[i];
            EXPECT_EQ(t[i], t[t.size() - 1 - i]) << name(f) << " tap " << i;
        }
        EXPECT_EQ(16384, sum) << name(f);
        // A constant comes out unchanged once the filter is full, as do the extremes.
        for (const std::int16_t level : {std::int16_t(1000), std::int16_t(-32768), std::int16_t(32767)}) {
            lp.reset();
            std::int16_t y = 0;
            for (std::size_t i = 0; i < t.size(); ++i) y = lp.push(level);
            EXPECT_EQ(level, y) << name(f);
        }
    }
    EXPECT_THROW(antiAliasFilter(22050, 44100), std::logic_error);
    EXPECT_THROW(antiAliasFilter(44100, 44100), std::logic_error);
}
