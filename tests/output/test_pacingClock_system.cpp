// The senders pace by the steady clock: a step of the wall clock (an
// operator's date command, an NTP correction) forward or back by a minute
// leaves the pace of both protocols as it was, without a burst, a warning or
// a new connection.
//
// This program steps the wall clock of its own process: it defines the C
// library's wall-clock calls (gettimeofday, time, clock_gettime of the
// real-time clocks), which every part linked into it and the C++ library's
// system_clock then read, as the real clock plus a shift the test sets.

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/logCapture.h"
#include "hlx2peer.h"
#include "output/hlx2Broadcaster.h"
#include "output/vantorStream.h"
#include "v1peer.h"

namespace {

std::atomic<std::int64_t> g_wallShiftMs{0};

bool isWallClock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

void shift(timespec& ts)
{
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                            g_wallShiftMs.load(std::memory_order_relaxed) * 1000000;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept
{
    const long r = ::syscall(SYS_clock_gettime, id, ts);
    if (r == 0 && isWallClock(id)) shift(*ts);
    return static_cast<int>(r);
}

int gettimeofday(timeval* tv, void* tz) noexcept
{
    (void)tz;
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) noexcept
{
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

} // extern "C"

using namespace outtest;

namespace {

const int kBitRate = 128000;
const double kBytesPerSecond = kBitRate / 8.0;

class pacingClock : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        g_wallShiftMs = 0;
    }
    void TearDown() override
    {
        g_wallShiftMs = 0;
        stallManagerFixture::TearDown();
    }
    static const std::vector<std::uint8_t>& mp3()
    {
        static const std::vector<std::uint8_t> bytes = mp3Bytes(kBitRate, 20.0);
        return bytes;
    }

    // Steps the wall clock by stepMs, then waits until the server has three
    // more seconds of audio. At the pace that takes about three seconds (a
    // slice of at most a second plus the least slice may go ahead of it); a
    // sender that took its pace from the wall clock would owe or refuse a
    // minute's worth at once.
    void expectThePaceHoldsOverAStep(std::int64_t stepMs, const std::function<std::size_t()>& received)
    {
        SCOPED_TRACE(testing::Message() << "wall clock stepped by " << stepMs << " ms");
        const std::size_t before = received();
        const double start = steadySeconds();
        g_wallShiftMs += stepMs;
        const std::size_t target = before + static_cast<std::size_t>(3 * kBytesPerSecond);
        ASSERT_TRUE(waitFor([&] { return received() >= target; }, 30)) << received() - before;
        EXPECT_GE(steadySeconds() - start, 1.5);
    }

    testLog::capture m_log;
    encoderOutputBuffer m_ring{262144};
};

} // namespace

TEST_F(pacingClock, aWallClockStepLeavesTheVersion1PaceAsItWas)
{
    v1peer peer({"--password", "pw"});
    std::unique_ptr<Tthread<vantorStream>> s(
        new Tthread<vantorStream>("127.0.0.1", static_cast<unsigned>(peer.port()), "pw", kBitRate, "mp3", &m_ring));
    s->start();
    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("headers-done").empty(); }, 20));
    // The ring always holds more than the pace lets out.
    ringFeeder feeder(m_ring, mp3(), 0);
    const auto received = [&] { return peer.audioBytes(1); };
    ASSERT_TRUE(waitFor([&] { return received() > 2 * kBytesPerSecond; }, 20));

    expectThePaceHoldsOverAStep(60000, received);
    expectThePaceHoldsOverAStep(-120000, received);  // a minute behind the true time

    EXPECT_FALSE(m_log.contains('W', "Timer skew negative"));
    EXPECT_FALSE(m_log.contains('W', "Disconnecting from stream host"));
    EXPECT_EQ(1u, peer.sourceConnections());
    setStopFlag(true);
    s->join();
    feeder.stop();
}

TEST_F(pacingClock, aWallClockStepLeavesTheVersion2PaceAsItWas)
{
    hlx2peer peer({"--user", "dj", "--auth", "s3cret", "--stream-id", "7", "--key", "k3y"});
    std::unique_ptr<Tthread<hlx2Broadcaster>> b(new Tthread<hlx2Broadcaster>(
        "127.0.0.1", peer.port(), 7, "dj", "s3cret", "mp3", kBitRate, false, true, &m_ring, true));
    b->start();
    ASSERT_TRUE(waitFor([&] { return b->status() == "OK"; }, 20)) << b->status();
    ringFeeder feeder(m_ring, mp3(), 0);
    const auto received = [&] { return peer.audio(1).size(); };
    ASSERT_TRUE(waitFor([&] { return received() > 2 * kBytesPerSecond; }, 20));

    expectThePaceHoldsOverAStep(60000, received);
    expectThePaceHoldsOverAStep(-120000, received);

    EXPECT_FALSE(m_log.contains('W', "Timer skew negative"));
    EXPECT_EQ("OK", b->status());
    setStopFlag(true);
    feeder.stop();
    b->join();
}
