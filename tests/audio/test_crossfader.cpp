// Cross-fader: delay length from seconds and format, the delay line, fades
// from a full and a partly filled delay line, a tone-to-tone fade whose mixed
// region and seams are checked sample by sample, and the byte FIFO under it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/byteFifo.h"
#include "audio/crossfader.h"
#include "audio/pcmTestSupport.h"
#include "common/logCapture.h"

namespace {

typedef std::vector<std::int16_t> samples;

// Feeds in through the cross-fader in blocks of at most blockValues samples
// and appends what comes out.
void feed(crossfader& x, const samples& in, std::size_t blockValues, samples& out) {
    samples scratch(in.size() + 16);
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t n = std::min(blockValues, in.size() - at);
        const unsigned got = x.process(in.data() + at, static_cast<unsigned>(n * 2), scratch.data(),
                                       static_cast<unsigned>(scratch.size() * 2));
        out.insert(out.end(), scratch.begin(), scratch.begin() + got / 2);
        at += n;
    }
}

samples slice(const samples& s, std::size_t from, std::size_t to) {
    return samples(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
}

std::int16_t mix(std::int16_t oldSample, std::int16_t newSample, double w) {
    return static_cast<std::int16_t>(oldSample * w + newSample * (1.0 - w));
}

} // namespace

TEST(crossfader, delayLengthFromSecondsRateAndChannels) {
    static const struct {
        unsigned seconds, rate, channels;
        std::uint64_t length;
    } cases[] = {
        {1, 44100, 2, 176400}, {2, 48000, 1, 192000}, {3, 22050, 2, 264600},
        {1, 8000, 1, 16000},   {100000, 1, 1, 172800}, // cut to a day
    };
    for (const auto& c : cases) {
        crossfader x(c.seconds, c.rate, c.channels);
        EXPECT_EQ(c.length, x.length()) << c.seconds << "s " << c.rate << "/" << c.channels;
        EXPECT_LE(x.seconds(), crossfader::maxSeconds);
    }
}

TEST(crossfader, delayLineHoldsExactlyItsLength) {
    crossfader x(1, 44100, 2);
    const samples first = pcmtest::noise(176400 / 2, 1);
    samples out;
    feed(x, first, 4410, out);
    EXPECT_TRUE(out.empty()); // the first 176,400 bytes are held
    EXPECT_EQ(176400u, x.held());

    const samples second = pcmtest::noise(100000, 2);
    feed(x, second, 3000, out);
    samples all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(slice(all, 0, out.size()), out);
    EXPECT_EQ(second.size(), out.size());
    EXPECT_EQ(static_cast<std::uint64_t>(first.size() + second.size()) * 2, x.bytesIn());
    EXPECT_EQ(static_cast<std::uint64_t>(out.size()) * 2, x.bytesOut());
}

TEST(crossfader, fadeFromFullDelayLineWeighsEverySample) {
    // 100 Hz stereo, 1 s: 400 bytes, 200 samples held.
    crossfader x(1, 100, 2);
    const samples oldAudio = pcmtest::noise(200, 3);
    const samples newAudio = pcmtest::noise(300, 4);
    samples out;
    feed(x, oldAudio, 200, out);
    ASSERT_TRUE(out.empty());
    x.start();
    EXPECT_EQ(400u, x.fadeRemaining());
    feed(x, newAudio, 300, out);

    ASSERT_EQ(200u, out.size()); // the mixed part; the rest refills the delay line
    EXPECT_EQ(oldAudio[0], out[0]); // weight 1.0 for the old audio
    for (std::size_t i = 0; i < 200; ++i)
        EXPECT_EQ(mix(oldAudio[i], newAudio[i], (200.0 - i) / 200.0), out[i]) << "sample " << i;
    EXPECT_EQ(mix(oldAudio[199], newAudio[199], 1.0 / 200.0), out[199]); // one step for the last
    EXPECT_EQ(0u, x.fadeRemaining());
    EXPECT_EQ(200u, x.held()); // new samples 200..299 wait in the delay line
}

TEST(crossfader, fadeOfAHalfFilledDelayLineStartsAtHalfWeight) {
    crossfader x(1, 100, 2);
    samples oldAudio = pcmtest::noise(100, 5);
    oldAudio[0] = 32767;
    samples newAudio = pcmtest::noise(150, 6);
    newAudio[0] = -32768;
    samples out;
    feed(x, oldAudio, 100, out); // a track shorter than the fade
    x.start();
    EXPECT_EQ(200u, x.fadeRemaining());
    feed(x, newAudio, 150, out);
    ASSERT_EQ(100u, out.size()); // lasts half as long
    EXPECT_EQ(0, out[0]); // 32767 * 0.5 - 32768 * 0.5 = -0.5, truncated to 0
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(mix(oldAudio[i], newAudio[i], (100.0 - i) / 200.0), out[i]) << "sample " << i;
}

TEST(crossfader, secondFadeSoonAfterFadesOnlyWhatIsHeld) {
    crossfader x(1, 100, 1); // 200 bytes, 100 samples
    samples out;
    feed(x, pcmtest::noise(100, 7), 100, out);
    x.start();
    feed(x, pcmtest::noise(100, 8), 100, out); // the whole fade; the delay line is empty again
    ASSERT_EQ(100u, out.size());
    EXPECT_EQ(0u, x.held());

    // At once again: nothing held, nothing mixed, the input refills the line.
    x.start();
    EXPECT_EQ(0u, x.fadeRemaining());
    out.clear();
    const samples third = pcmtest::noise(30, 9);
    feed(x, third, 30, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(60u, x.held());

    // Partly refilled: the fade covers the 30 samples held, from weight 0.3.
    x.start();
    EXPECT_EQ(60u, x.fadeRemaining());
    const samples fourth = pcmtest::noise(40, 10);
    feed(x, fourth, 40, out);
    ASSERT_EQ(30u, out.size());
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_EQ(mix(third[i], fourth[i], (30.0 - i) / 100.0), out[i]) << "sample " << i;
    EXPECT_EQ(20u, x.held());
}

TEST(crossfader, toneIntoToneMixesTheLastSecondAndJoinsContinuously) {
    // 8 kHz mono, 1 s fade: A (440 Hz) plays 3 s, then B (660 Hz) starts.
    const int rate = 8000;
    const double amplitude = 10000;
    const samples a = pcmtest::tone(440, rate, 1, 3 * rate, amplitude);
    const samples b = pcmtest::tone(660, rate, 1, 3 * rate, amplitude);
    crossfader x(1, rate, 1);
    samples out;
    feed(x, a, 1152, out);
    x.start();
    feed(x, b, 1152, out);

    // A without its last second, then the mixed second, then B from its
    // first second on, delayed by one second (its last second is held).
    const std::size_t L = rate;
    ASSERT_EQ(2 * L + L + L, out.size());
    EXPECT_EQ(slice(a, 0, 2 * L), slice(out, 0, 2 * L));
    for (std::size_t i = 0; i < L; ++i)
        ASSERT_EQ(mix(a[2 * L + i], b[i], static_cast<double>(L - i) / L), out[2 * L + i]) << "mixed sample " << i;
    EXPECT_EQ(slice(b, L, 2 * L), slice(out, 3 * L, 4 * L));

    // Both seams are continuous: no step larger than the steeper tone's
    // largest step between neighbouring samples (plus rounding).
    const double maxStep = 2 * pcmtest::pi * 660 / rate * amplitude + 2;
    for (std::size_t seam : {2 * L, 3 * L})
        for (std::size_t n = seam - 3; n < seam + 3; ++n)
            EXPECT_LE(std::abs(out[n + 1] - out[n]), maxStep) << "at sample " << n;
    // The mixed region is really a mix: in its middle neither tone alone.
    const std::size_t middle = L / 2 + 37;
    EXPECT_NE(a[2 * L + middle], out[2 * L + middle]);
    EXPECT_NE(b[middle], out[2 * L + middle]);
}

TEST(crossfader, blockSplitDoesNotChangeTheOutput) {
    const samples first = pcmtest::noise(3000, 11);
    const samples second = pcmtest::noise(5000, 12);
    std::mt19937 gen(13);
    std::uniform_int_distribution<std::size_t> size(1, 333);

    crossfader whole(1, 1000, 2);
    samples expected;
    feed(whole, first, first.size(), expected);
    whole.start();
    feed(whole, second, second.size(), expected);

    crossfader pieces(1, 1000, 2);
    samples got;
    for (const samples* part : {&first, &second}) {
        if (part == &second) pieces.start();
        for (std::size_t at = 0; at < part->size();) {
            const std::size_t n = std::min(size(gen), part->size() - at);
            feed(pieces, slice(*part, at, at + n), n, got);
            at += n;
        }
    }
    EXPECT_EQ(expected, got);
}

TEST(crossfader, outputNeverExceedsInputSoPiecesOfOutputSizeLoseNothing) {
    crossfader x(1, 100, 1);
    samples out;
    feed(x, pcmtest::noise(100, 14), 100, out);
    const samples in = pcmtest::noise(512, 15);
    samples scratch(64);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < in.size(); at += 64) {
        const unsigned got = x.process(in.data() + at, 128, scratch.data(), 128);
        EXPECT_LE(got, 128u);
        produced += got;
    }
    EXPECT_EQ(1024u, produced); // every input byte pushed one held byte out
    EXPECT_EQ(200u, x.held());
}

// After a fade into a live source the road may spare nothing to refill the delay line: with a
// hold limit the line grows only that far and passes the rest on at the delay it has, every
// byte in order, and it never gives out what it holds to meet a lower limit.
TEST(crossfader, aHoldLimitBoundsTheRefillAndKeepsTheStreamWhole) {
    const unsigned length = 8000 * 2;  // 1 s at 8 kHz mono, in bytes
    static const struct {
        const char* name;
        std::uint64_t limit;   // bytes, for every call after the fade
        std::size_t heldAfter; // bytes held at the end
    } cases[] = {
        {"nothing to spare", 0, 0},
        {"a quarter second", 4000, 4000},
        {"an odd limit is taken in whole samples", 3001, 3000},
        {"no limit", UINT64_MAX, length},
    };
    const samples old = pcmtest::noise(8000, 21);
    const samples fresh = pcmtest::noise(24000, 22);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crossfader x(1, 8000, 1);
        samples out;
        feed(x, old, 800, out);
        ASSERT_TRUE(out.empty());
        x.start();
        // The fade takes a second of the new audio, as it comes.
        samples scratch(fresh.size());
        const std::size_t fadeValues = 8000;
        std::size_t at = 0;
        for (; at < fadeValues; at += 800)
            EXPECT_EQ(1600u, x.process(fresh.data() + at, 1600, scratch.data(), 1600, c.limit));
        // Then each block gives out what goes in beyond the limit's growth.
        samples after;
        for (; at < fresh.size(); at += 800) {
            const unsigned got = x.process(fresh.data() + at, 1600, scratch.data(), 1600, c.limit);
            after.insert(after.end(), scratch.begin(), scratch.begin() + got / 2);
        }
        EXPECT_EQ(c.heldAfter, x.held());
        // What came out is the new audio after the fade, in order, less what is held.
        const samples expected = slice(fresh, fadeValues, fresh.size() - c.heldAfter / 2);
        ASSERT_EQ(expected.size(), after.size());
        EXPECT_TRUE(expected == after);
    }
    // A lower limit later keeps the delay the line has.
    crossfader x(1, 8000, 1);
    samples out;
    feed(x, old, 800, out);
    samples scratch(800);
    EXPECT_EQ(1600u, x.process(fresh.data(), 1600, scratch.data(), 1600, 0));
    EXPECT_EQ(length, x.held());
    EXPECT_TRUE(slice(old, 0, 800) == slice(scratch, 0, 800));
}

TEST(crossfader, logsItsCountsWhenDestroyed) {
    testLog::capture log;
    {
        crossfader x(1, 44100, 2);
        samples out;
        feed(x, pcmtest::noise(1500000, 16), 100000, out);
    }
    EXPECT_EQ(std::vector<std::string>{"I [CROSSFADER] in=3e+06 out=2.8236e+06"}, log.lines());
}

TEST(byteFifo, wrapsAndIsAllOrNothing) {
    byteFifo<nullLock> fifo(8);
    const char in[] = "abcdefgh";
    char out[9] = {};
    fifo.writeTHROW(in, 6);
    fifo.readTHROW(out, 4);
    EXPECT_EQ(std::string("abcd"), std::string(out, 4));
    fifo.writeTHROW(in, 6); // wraps at the end of the storage
    EXPECT_TRUE(fifo.isFull());
    EXPECT_EQ(0u, fifo.freeSpace());
    try {
        fifo.writeTHROW(in, 1);
        ADD_FAILURE() << "overrun accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("writeTHROW buffer overrun", e.what());
    }
    fifo.readTHROW(out, 8);
    EXPECT_EQ(std::string("efabcdef"), std::string(out, 8));
    try {
        fifo.readTHROW(out, 1);
        ADD_FAILURE() << "underrun accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("readTHROW buffer underrun", e.what());
    }
    EXPECT_EQ(0u, fifo.count());

    fifo.writeTHROW(in, 3);
    fifo.resize(4); // contents dropped
    EXPECT_EQ(0u, fifo.count());
    EXPECT_EQ(4u, fifo.freeSpace());
    fifo.release();
    EXPECT_EQ(0u, fifo.freeSpace());
    EXPECT_THROW(fifo.writeTHROW(in, 1), std::runtime_error);
}
