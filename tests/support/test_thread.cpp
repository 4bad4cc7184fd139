/*
 * Exercises thread start, join and restart, the signal mask a body runs under, the stop flag,
 * selectSleep and the millisecond clocks. Thread bodies record their mask and run count in their
 * own members or in variables at namespace scope. The masks are plain data, so the tests join the
 * thread before reading them, while counters that are polled during a run are atomic. The
 * starter's signal mask, the stop flag and g_timeMultiplier outlive a single test, so a test that
 * changes one of them puts it back before it ends.
 */
#include "support/thread.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using steadyClock = std::chrono::steady_clock;

// The cast drops the fraction, so 19.9 ms reads as 19. The steady clock keeps wall clock changes
// out of the measured spans.
long long msSince(steadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
}

// SIGALRM is not in this list. It serves as the control signal whose inherited state has to
// survive a thread start.
const int processSignals[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};

// Which of the process signals (and SIGALRM) the calling thread blocks.
struct maskSnapshot {
    bool processSignalsBlocked = false;
    bool alarmBlocked = false;
};

maskSnapshot currentMask() {
    sigset_t cur;
    // With a null new set the first argument has no effect, so this call reads the mask without
    // changing it.
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    maskSnapshot snap;
    // Starts true and one unblocked signal clears it, so false means that at least one of the list
    // is open, not that the whole list is.
    snap.processSignalsBlocked = true;
    for (int s : processSignals)
        if (!sigismember(&cur, s)) snap.processSignalsBlocked = false;
    snap.alarmBlocked = sigismember(&cur, SIGALRM) == 1;
    return snap;
}

// Sets the calling thread's mask for the test's span so that a thread
// started from it cannot simply inherit the blocked signals.
class scopedMask {
public:
    explicit scopedMask(bool blockAlarm) {
        // Saved before either change below, so that the destructor can put back the mask the
        // caller came with.
        pthread_sigmask(SIG_BLOCK, nullptr, &m_saved);
        sigset_t set;
        sigemptyset(&set);
        for (int s : processSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        pthread_sigmask(blockAlarm ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
    }
    // SIG_SETMASK replaces the whole mask, which undoes both the unblocking and the change to
    // SIGALRM. A mask belongs to one thread, so the object has to be destroyed on the thread that
    // made it.
    ~scopedMask() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

private:
    sigset_t m_saved;
};

// A plain class whose operator() is the body.
struct countingBody {
    explicit countingBody(int result) : m_result(result) {}
    int operator()() {
        // Recorded before the run is counted and before the hold loop. Being a plain struct, it
        // may be read elsewhere after join() has returned.
        m_mask = currentMask();
        ++m_runs;
        while (m_hold.load()) selectSleep(0, 1000);
        return m_result;
    }
    int m_result;
    std::atomic<int> m_runs{0};
    // While true, the body loops in 1 ms sleeps, which lets a test act on a thread that is certain
    // not to have ended.
    std::atomic<bool> m_hold{false};
    maskSnapshot m_mask;
};

// A thread class derived from Tthread<vthread_stub>; it joins in its own
// destructor because its members go before the base's.
class stubThread : public Tthread<vthread_stub> {
public:
    ~stubThread() override { join(); }
    int operator()() override {
        m_mask = currentMask();
        m_ran = true;
        return 7;
    }
    maskSnapshot m_mask;
    std::atomic<bool> m_ran{false};
};

// functionBody takes no argument, so it reports through these two variables. Nothing resets the
// count, so another test that runs it has to allow for the earlier run.
maskSnapshot s_functionMask;
std::atomic<int> s_functionRuns{0};
bool functionBody() {
    s_functionMask = currentMask();
    ++s_functionRuns;
    return true;
}

TEST(thread, secondStartThrowsAndLeavesTheRunningThreadAlone) {
    Tthread<countingBody> t(0);
    // Set before start(), so the body cannot finish before the second start is tried.
    t.m_hold = true;
    t.start();
    EXPECT_TRUE(t.running());
    try {
        t.start();
        FAIL() << "second start did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    EXPECT_TRUE(t.running());
    // Must come before join(), which would otherwise wait on a body that loops without end.
    t.m_hold = false;
    EXPECT_EQ(t.join(), 0);
    EXPECT_EQ(t.m_runs.load(), 1);
}

TEST(thread, endedBodyStaysRunningUntilJoinedAndCanBeStartedAgain) {
    // The body returns 3 while both joins below give 0, so the value of join() is not the body's
    // result.
    Tthread<countingBody> t(3);
    t.start();
    // The wait is bounded at 10 seconds, so a thread that does not run fails the assertion below
    // instead of hanging the test.
    const auto start = steadyClock::now();
    while (t.m_runs.load() == 0 && msSince(start) < 10000) selectSleep(0, 1000);
    ASSERT_EQ(t.m_runs.load(), 1);
    EXPECT_TRUE(t.running()); // the body has returned (or soon will), but nobody joined
    EXPECT_THROW(t.start(), std::runtime_error);
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(t.running());
    t.start();
    EXPECT_EQ(t.join(), 0);
    EXPECT_EQ(t.m_runs.load(), 2);
}

TEST(thread, joinWithoutAThreadReturnsAtOnce) {
    Tthread<countingBody> never(0);
    EXPECT_FALSE(never.running());
    EXPECT_EQ(never.join(), 0);
    Tthread<countingBody> twice(0);
    twice.start();
    EXPECT_EQ(twice.join(), 0);
    EXPECT_EQ(twice.join(), 0);
}

TEST(thread, destructorJoinsARunningThread) {
    // Lives outside the thread object because it is read after that object is gone.
    std::atomic<int> runs{0};
    {
        struct body {
            std::atomic<int>* runs;
            explicit body(std::atomic<int>* r) : runs(r) {}
            int operator()() {
                // The 50 ms sleep comes before the count, so the scope is normally left while the
                // body is still busy, and a count of 1 then means the destructor waited for it.
                selectSleep(0, 50000);
                ++*runs;
                return 0;
            }
        };
        Tthread<body> t(&runs);
        t.start();
    }
    EXPECT_EQ(runs.load(), 1); // joined before the scope ended, not abandoned
}

TEST(thread, everyKindOfThreadBlocksTheProcessSignalsAndKeepsItsInheritedMask) {
    // The starter has the process signals open and SIGALRM blocked. A body that sees the former
    // blocked got that from the thread start, and one that sees SIGALRM blocked inherited it.
    scopedMask mask(/*blockAlarm=*/true);
    ASSERT_FALSE(currentMask().processSignalsBlocked);

    Tthread<countingBody> plain(0);
    plain.start();
    plain.join();
    EXPECT_TRUE(plain.m_mask.processSignalsBlocked);
    EXPECT_TRUE(plain.m_mask.alarmBlocked); // added to, not replaced

    stubThread stub;
    stub.start();
    stub.join();
    EXPECT_TRUE(stub.m_ran.load());
    EXPECT_TRUE(stub.m_mask.processSignalsBlocked);

    functionThread fn(&functionBody);
    fn.start();
    fn.join();
    EXPECT_EQ(s_functionRuns.load(), 1);
    EXPECT_TRUE(s_functionMask.processSignalsBlocked);
    EXPECT_TRUE(s_functionMask.alarmBlocked);

    EXPECT_FALSE(currentMask().processSignalsBlocked); // the starter's own mask is untouched
}

TEST(thread, blockSignalsAddsToTheCallersMask) {
    scopedMask mask(/*blockAlarm=*/true);
    EXPECT_EQ(blockSignals(), 0);
    const maskSnapshot snap = currentMask();
    EXPECT_TRUE(snap.processSignalsBlocked);
    EXPECT_TRUE(snap.alarmBlocked);
}

TEST(thread, bodyThatThrowsEndsOnlyItsThread) {
    // An exception that leaves a thread's entry function normally ends the process, so reaching
    // the join at all shows that it was caught on the way.
    struct thrower {
        int operator()() { throw std::runtime_error("body failed"); }
    };
    Tthread<thrower> t;
    t.start();
    EXPECT_EQ(t.join(), 0);
    t.start(); // still usable
    EXPECT_EQ(t.join(), 0);
}

TEST(thread, stopFlagEndsAPollingBody) {
    struct poller {
        std::atomic<int> loops{0};
        int operator()() {
            while (!stopFlag()) {
                ++loops;
                selectSleep(0, 5000);
            }
            return 0;
        }
    };
    // The flag is shared by the whole process. Left set from before, it would end the poller with
    // no loop made.
    ASSERT_FALSE(stopFlag());
    Tthread<poller> t;
    t.start();
    const auto start = steadyClock::now();
    while (t.loops.load() < 3 && msSince(start) < 10000) selectSleep(0, 1000);
    EXPECT_GE(t.loops.load(), 3);
    // Has to precede join(), since the body leaves its loop on nothing else.
    setStopFlag(true);
    EXPECT_TRUE(stopFlag());
    EXPECT_EQ(t.join(), 0);
    setStopFlag(false);
    EXPECT_FALSE(stopFlag());
}

TEST(selectSleep, fullSleepReturnsZero) {
    const auto start = steadyClock::now();
    EXPECT_EQ(selectSleep(1, 0), 0);
    EXPECT_GE(msSince(start), 990);
    EXPECT_LT(msSince(start), 20000);

    const auto shortStart = steadyClock::now();
    EXPECT_EQ(selectSleep(0, 20000), 0);
    EXPECT_GE(msSince(shortStart), 19);
}

TEST(selectSleep, microsecondsOfASecondOrMoreFailAtOnce) {
    const auto start = steadyClock::now();
    EXPECT_EQ(selectSleep(0, 1000000), -1);
    EXPECT_EQ(selectSleep(2, 5000000), -1);
    // Carrying the excess over into seconds would have taken 1 s for the first call and 7 s for
    // the second, so 900 ms tells failing from sleeping.
    EXPECT_LT(msSince(start), 900); // neither slept its seconds
}

std::int64_t epochMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The clock read at some moment between two plain readings; the multiplier
// is applied modulo 2^64, as a signed 64-bit value of that width wraps.
bool clockMatches(std::int64_t value, std::int64_t before, std::int64_t after, std::int64_t multiplier) {
    // The clock may tick between the readings, so each millisecond in the range is tried. If the
    // wall clock steps back in between, the range is empty and the result is false.
    for (std::int64_t ms = before; ms <= after; ++ms) {
        // Multiplied as unsigned because signed overflow is undefined. With a multiplier of -1,
        // 1000 ms becomes 2^64 - 1000, which the cast below turns into -1000.
        const std::uint64_t scaled = static_cast<std::uint64_t>(ms) * static_cast<std::uint64_t>(multiplier);
        if (value == static_cast<std::int64_t>(scaled)) return true;
    }
    return false;
}

TEST(millisecondClock, isEpochMillisecondsTimesTheMultiplier) {
    static const std::int64_t multipliers[] = {
        1, 2, 60, 0, -1,
        std::int64_t(1) << 40,                     // wraps past 2^63
        std::numeric_limits<std::int64_t>::max(),  // wraps several times
    };
    ASSERT_EQ(g_timeMultiplier.load(), 1);
    for (std::int64_t m : multipliers) {
        g_timeMultiplier = m;
        const std::int64_t before = epochMs();
        const std::int64_t value = millisecondClock();
        const std::int64_t after = epochMs();
        EXPECT_TRUE(clockMatches(value, before, after, m)) << "multiplier " << m << " value " << value;
    }
    g_timeMultiplier = 1;
}

TEST(millisecondClock, twoMillisecondsPerRealMillisecondAtMultiplierTwo) {
    g_timeMultiplier = 2;
    const std::int64_t a = millisecondClock();
    selectSleep(0, 200000);
    const std::int64_t b = millisecondClock();
    g_timeMultiplier = 1;
    EXPECT_EQ(a % 2, 0);
    EXPECT_EQ(b % 2, 0);
    // A 200 ms sleep gives about 400 at this multiplier. The bound of 398 leaves one real
    // millisecond of slack.
    EXPECT_GE(b - a, 2 * 199);
}

TEST(millisecondClock, thirtyTwoBitClockIsTheLowBitsOfEpochMilliseconds) {
    g_timeMultiplier = 5; // plays no part here
    const std::int64_t before = epochMs();
    const std::uint32_t value = millisecondClock32();
    const std::int64_t after = epochMs();
    g_timeMultiplier = 1;
    bool found = false;
    // Truncating each candidate keeps the comparison right when the low 32 bits wrap, about every
    // 49.7 days, where comparing against a range would fail.
    for (std::int64_t ms = before; ms <= after; ++ms)
        if (value == static_cast<std::uint32_t>(ms)) found = true;
    EXPECT_TRUE(found) << value;
}

} // namespace
