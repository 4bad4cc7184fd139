/*
 * Drives acceptBackoff with made-up millisecond times, so no test sleeps or opens a socket: a
 * failure is reported at a given time, and paused and resumeAtMs are then compared with the
 * expected end of the pause. A log capture created before the object collects its lines, which
 * shows one warning per burst and one line when accepting resumes. A table sorts errno values into
 * transient ones, shortages and neither.
 */
#include "support/acceptBackoff.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/logCapture.h"

namespace {

inline constexpr logTag kTestTag{"[TEST]"};

TEST(acceptBackoff, thePauseGrowsToOneSecondWhileAcceptKeepsFailing) {
    testLog::capture log;
    acceptBackoff backoff(kTestTag, "test port 1");
    EXPECT_FALSE(backoff.paused(0));
    static const int kExpectedPauses[] = {100, 200, 400, 800, 1000, 1000, 1000};
    std::int64_t now = 5000;
    for (int pause : kExpectedPauses) {
        backoff.failed(EMFILE, now);
        EXPECT_TRUE(backoff.paused(now + pause - 1)) << pause;
        EXPECT_FALSE(backoff.paused(now + pause)) << pause;
        EXPECT_EQ(backoff.resumeAtMs(), now + pause);
        // The next failure comes exactly when the pause ends: failures at 5000, 5100, 5300 and
        // 5700 resume at 5100, 5300, 5700 and 6500.
        now += pause;
    }
    // the whole burst is one warning, whatever the error of each failure
    EXPECT_EQ(log.count("test port 1: accept failed (Too many open files)"), 1u);
    EXPECT_EQ(log.entries().size(), 1u);

    backoff.succeeded();
    EXPECT_TRUE(log.contains("I [TEST] test port 1: accepting again after 7 failed accepts"));
    // After a success the next failure opens a new burst, so the pause, the warning and the count
    // start over.
    backoff.failed(ENOMEM, now);
    EXPECT_EQ(backoff.resumeAtMs(), now + acceptBackoff::firstPauseMs);
    EXPECT_EQ(log.count("accept failed"), 2u);
    EXPECT_EQ(backoff.failures(), 1u);
}

TEST(acceptBackoff, aSuccessOutsideABurstLogsNothing) {
    testLog::capture log;
    acceptBackoff backoff(kTestTag, "test port 2");
    backoff.succeeded();
    EXPECT_TRUE(log.entries().empty());
}

TEST(acceptBackoff, onlyShortagesAndFaultsPauseTheListener) {
    static const struct {
        int error;
        bool transient;
        bool shortage;
    } kCases[] = {
        {EAGAIN, true, false},  {EWOULDBLOCK, true, false}, {EINTR, true, false},   {ECONNABORTED, true, false},
        {EPROTO, true, false},  {EMFILE, false, true},      {ENFILE, false, true},  {ENOBUFS, false, true},
        {ENOMEM, false, true},  {EBADF, false, false},      {EINVAL, false, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(acceptBackoff::isTransient(c.error), c.transient) << c.error;
        EXPECT_EQ(acceptBackoff::isShortage(c.error), c.shortage) << c.error;
    }
}

} // namespace
