/*
 * Checks, with real threads and clocks, that waits on a wakeSignal and on a list of sync objects
 * end when they should. Except in the plain time out test, one thread blocks while another changes
 * a condition, sets an event, frees a mutex or raises the stop flag. A limit of -1 means no limit,
 * so a missed wake shows as a hang. The stop flag reaches both kinds of wait and outlasts a test,
 * so the test that raises it must lower it again.
 */
#include "support/wakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/sync.h"
#include "support/thread.h"

namespace {

using steadyClock = std::chrono::steady_clock;

long long msSince(steadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
}

// Lowers the stop flag again however the test ends.
struct stopFlagReset {
    ~stopFlagReset() { setStopFlag(false); }
};

TEST(wakeSignal, aNotifyAfterTheChangeWakesTheWaiter)
{
    wakeSignal signal;
    std::atomic<bool> ready{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Must precede notify(): a waiter woken first would find the condition false and sleep
        // again with no further notify to come.
        ready = true;
        signal.notify();
    });
    EXPECT_TRUE(signal.waitFor([&] { return ready.load(); }, -1));
    setter.join();
}

TEST(wakeSignal, aConditionThatNeverHoldsTimesOut)
{
    wakeSignal signal;
    const auto start = steadyClock::now();
    EXPECT_FALSE(signal.waitFor([] { return false; }, 50));
    // msSince drops fractions, so a wait of 49.9 ms reads as 49.
    EXPECT_GE(msSince(start), 49);
}

// Every change of the counter is followed by a notify: a waiter that missed one would sleep
// for ever (the test's own time limit catches it).
TEST(wakeSignal, noNotifyIsLostBetweenTheTestAndTheSleep)
{
    wakeSignal signal;
    std::atomic<int> counter{0};
    const int rounds = 20000;
    std::thread producer([&] {
        for (int i = 0; i < rounds; ++i) {
            counter.fetch_add(1);
            signal.notify();
        }
    });
    // Steps of 7 from 1 land exactly on 20000 (1 + 2857 * 7), so the last wait needs the very last
    // change, with no later notify to rescue it.
    for (int want = 1; want <= rounds; want += 7) EXPECT_TRUE(signal.waitFor([&] { return counter >= want; }, -1));
    producer.join();
}

TEST(wakeSignal, raisingTheStopFlagEndsEveryWaitAtOnce)
{
    stopFlagReset lower;
    wakeSignal signals[3];
    event quiet(false);
    std::atomic<int> ended{0};
    std::atomic<int> multipleResult{-2};
    std::vector<std::thread> waiters;
    for (wakeSignal& s : signals)
        waiters.emplace_back([&] {
            EXPECT_FALSE(s.waitFor([] { return false; }, -1));
            ++ended;
        });
    waiters.emplace_back([&] {
        Win32SyncObject* list[] = {&quiet};
        multipleResult = waitForMultipleObjects(1, list, false, -1);
        ++ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ended.load(), 0);
    const auto start = steadyClock::now();
    setStopFlag(true);
    for (std::thread& t : waiters) t.join();
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(ended.load(), 4);
    // 0 marks a wait ended by the stop flag, as list positions count from 1.
    EXPECT_EQ(multipleResult.load(), 0);
}

TEST(waitForMultipleObjects, aMutexInTheListIsTakenOnceAnotherThreadFreesIt)
{
    WEX_namespace::mutex m;
    event e(false);
    std::atomic<bool> held{false};
    std::thread releaser([&] {
        m.lock();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m.unlock();
    });
    while (!held) std::this_thread::yield();
    Win32SyncObject* list[] = {&e, &m};
    // The result 2 is m, and the wait has locked it for this thread, hence the unlock() at the
    // end.
    EXPECT_EQ(waitForMultipleObjects(2, list, false, -1), 2);
    releaser.join();
    m.unlock();
}

TEST(waitForMultipleObjects, anEventSetLaterEndsTheWaitWithoutTheFullTimeOut)
{
    event a(false), b(true);
    Win32SyncObject* list[] = {&a, &b};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.set();
    });
    const auto start = steadyClock::now();
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 60000), 2);
    EXPECT_LT(msSince(start), 30000);
    setter.join();
}

} // namespace
