// The senders' pace: the playing time of the frames they carry, whatever the
// encoder's bytes per second, so that the ring behind them never fills with a
// backlog and the pace never runs ahead of the audio.

#include "output/framePacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace {

// One AAC frame of 1024 samples: a 7-byte ADTS header (no CRC) and a payload of zeros.
std::vector<std::uint8_t> adtsFrame(std::uint32_t length, unsigned rateIndex)
{
    std::vector<std::uint8_t> f(length, 0);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = static_cast<std::uint8_t>((1u << 6) | (rateIndex << 2));  // LC, the rate, channel bits 0
    f[3] = static_cast<std::uint8_t>((2u << 6) | ((length >> 11) & 0x03));  // stereo
    f[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
    f[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

} // namespace

TEST(framePacer, creditWaitAndDueBytes)
{
    const std::vector<std::uint8_t> frame = adtsFrame(250, 4);  // 23.2 ms
    static const struct {
        std::int64_t nowMs;  // after the restart at 1,000,000
        int frames;          // loaded since the restart
        std::uint64_t credit;
        std::int64_t waitMs;
        std::uint64_t due;
    } cases[] = {
        // Before a second of audio has passed the configured 12,000 bytes a second count.
        {1000, 0, 12000, 0, 12000},
        {333, 0, 0, 1, 3996},       // a third of a second is the least slice
        {334, 0, 4008, 0, 4008},
        {0, 0, 0, 334, 0},
        // 10 frames are 232.2 ms: 1000 - 232.2 = 767.8 ms of credit.
        {1000, 10, 9213, 0, 12000},
        // 40 frames (928.8 ms) are ahead of a third of a second from now.
        {1000, 40, 0, 263, 12000},
        // A clock before the restart counts as the restart.
        {-500, 0, 0, 834, 0},
    };
    for (const auto& c : cases) {
        framePacer pacer(96000);
        pacer.restart(1000000);
        for (int i = 0; i < c.frames; ++i) pacer.carried(frame.data(), frame.size());
        const std::int64_t now = 1000000 + c.nowMs;
        SCOPED_TRACE(testing::Message() << c.nowMs << " ms, " << c.frames << " frames");
        EXPECT_EQ(c.credit, pacer.credit(now));
        const std::int64_t wait = pacer.waitMs(now, 1000);
        EXPECT_EQ(c.waitMs, wait);
        if (wait > 0) {
            EXPECT_EQ(0u, pacer.credit(now + wait - 1));
            EXPECT_LT(0u, pacer.credit(now + wait));
        }
        EXPECT_EQ(c.due, pacer.dueBytes(now));
    }
}

// Bytes that are no frames (a stream this program cannot read) go at the
// configured rate rather than without any limit.
TEST(framePacer, bytesThatAreNoFramesGoAtTheConfiguredRate)
{
    framePacer pacer(128000);
    pacer.restart(0);
    const std::vector<std::uint8_t> noise(16000, 0x42);
    pacer.carried(noise.data(), noise.size());  // a second's worth
    EXPECT_EQ(0u, pacer.credit(1000 + 333));
    EXPECT_EQ(334 * 16u, pacer.credit(1000 + 334));
    EXPECT_NEAR(16000.0, pacer.bytesPerSecond(), 1e-6);
}

// An encoder set to 96 kbit/s that gives 103 % or 97 % of that, sent for 20
// minutes in the senders' way: a slice of the credit (at most a second) when
// the pace allows one. The ring never holds more than a second of audio, and
// the pace never owes more than a second either (it would then send a burst).
TEST(framePacer, anEncoderOffItsRateNeverBuildsABacklog)
{
    const double frameMs = 1024 * 1000.0 / 44100;
    const double nominalFrameBytes = 12000.0 * frameMs / 1000.0;  // 278.6
    for (double share : {1.03, 0.97, 1.0}) {
        SCOPED_TRACE(share);
        framePacer pacer(96000);
        pacer.restart(0);
        std::deque<std::uint8_t> ring;
        double frameBytesOwed = 0.0;
        std::int64_t framesMade = 0;
        double worstBacklogMs = 0.0, worstCreditMs = 0.0;
        for (std::int64_t now = 0; now <= 20 * 60 * 1000; now += 10) {
            // The encoder: every frame due by now, its length rounded so that the rate is exact.
            while (framesMade * frameMs <= static_cast<double>(now)) {
                frameBytesOwed += nominalFrameBytes * share;
                const std::uint32_t length = static_cast<std::uint32_t>(frameBytesOwed);
                frameBytesOwed -= length;
                const std::vector<std::uint8_t> f = adtsFrame(length, 4);
                ring.insert(ring.end(), f.begin(), f.end());
                ++framesMade;
            }
            const double bytesPerMs = pacer.bytesPerSecond() / 1000.0;
            const std::uint64_t credit = pacer.credit(now);
            if (now > 10000) worstCreditMs = std::max(worstCreditMs, credit / bytesPerMs);
            if (credit > 0) {
                std::size_t n = std::min<std::size_t>(credit, static_cast<std::size_t>(pacer.bytesPerSecond()));
                n = std::min(n, ring.size());
                const std::vector<std::uint8_t> slice(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
                ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
                pacer.carried(slice.data(), slice.size());
            }
            worstBacklogMs = std::max(worstBacklogMs, ring.size() / bytesPerMs);
        }
        EXPECT_LT(worstBacklogMs, 1000.0);
        EXPECT_LT(worstCreditMs, 1000.0);
        EXPECT_NEAR(12000.0 * share, pacer.bytesPerSecond(), 12000.0 * 0.002);
    }
}

// The warning is about the pace: the play time carried against the clock.
// A stream that keeps real time never warns, however many bytes its frames
// take (an AAC encoder's frames shrink to a third in silence); one that runs
// more than 5 % slow or fast warns once, after its first minute.
TEST(framePacer, warnsOnceAfterAMinuteMoreThanFivePercentOffThePace)
{
    const double frameMs = 1024 * 1000.0 / 44100;
    const double nominalFrameBytes = 12000.0 * frameMs / 1000.0;
    static const struct {
        double pace;        // play time carried per clock time
        double byteShare;   // frame bytes against the configured rate
        bool warns;
    } cases[] = {
        {1.06, 1.0, true}, {0.94, 1.0, true}, {1.03, 1.0, false}, {0.97, 1.0, false}, {1.0, 1.0, false},
        // Silence through an AAC encoder: 46,636 of 96,000 bit/s, at real time.
        {1.0, 46636.0 / 96000.0, false},
        {1.0, 1.5, false},
        {0.9, 46636.0 / 96000.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pace " << c.pace << ", bytes " << c.byteShare);
        framePacer pacer(96000);
        const std::int64_t startMs = 5000000;
        pacer.restart(startMs);
        double owed = 0.0;
        int warnings = 0;
        double played = 0.0, clock = 0.0, firstWarningAtMs = -1.0;
        for (int i = 0; i * frameMs < 5 * 60 * 1000; ++i) {
            owed += nominalFrameBytes * c.byteShare;
            const std::uint32_t length = static_cast<std::uint32_t>(owed);
            owed -= length;
            const std::vector<std::uint8_t> f = adtsFrame(length, 4);
            pacer.carried(f.data(), f.size());
            // The frame goes out when the clock has come to its time at that pace.
            const double clockMs = (i + 1) * frameMs / c.pace;
            if (pacer.offPace(startMs + static_cast<std::int64_t>(clockMs), played, clock)) {
                if (warnings++ == 0) firstWarningAtMs = clockMs;
            }
        }
        EXPECT_EQ(c.warns ? 1 : 0, warnings);
        if (!c.warns) continue;
        EXPECT_NEAR(60000.0, firstWarningAtMs, 50.0);
        EXPECT_NEAR(60.0, clock, 0.05);
        EXPECT_NEAR(60.0 * c.pace, played, 0.1);
    }
    EXPECT_EQ("the stream carried 56.4 s of audio in 60.0 s", offPaceText(56.43, 60.0));
}

// A new connection restarts the minute: the time away counts for nothing.
TEST(framePacer, theRestartBeginsANewMinute)
{
    const std::vector<std::uint8_t> frame = adtsFrame(278, 4);  // 23.2 ms
    framePacer pacer(96000);
    pacer.restart(0);
    double played = 0.0, clock = 0.0;
    for (int i = 0; i < 1300; ++i) pacer.carried(frame.data(), frame.size());  // 30.2 s
    pacer.restart(600000);  // ten minutes later
    for (int i = 1; i <= 2600; ++i) {
        pacer.carried(frame.data(), frame.size());
        EXPECT_FALSE(pacer.offPace(600000 + static_cast<std::int64_t>(i * 1024 * 1000.0 / 44100), played, clock)) << i;
    }
}
