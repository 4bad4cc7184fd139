/*
 * Exercises events, mutexes, condition variables, read-write locks and the wait functions over
 * them with real threads and the real clock. A wait on a list answers with the 1-based position of
 * the object that ended it, 0 for a time-out and -1 when an object throws; waiting for all gives
 * 1. Lower time bounds lie just under the nominal time because a wait must not end early, while
 * upper ones are far larger because a busy machine may delay a thread. Objects used by a thread
 * are declared before it, so that they outlive it.
 */
#include "support/sync.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

// Uses the steady clock, which a change of the system time does not move. The result is cut to
// whole milliseconds, so 199.9 ms reads as 199.
long long msSince(steadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
}

// Waits (in short steps, with a generous limit) until cond holds.
template <typename F>
bool eventually(F cond, int limitMs = 10000) {
    // cond is called at least once and without a lock, so the callers pass conditions that read
    // atomics.
    const auto start = steadyClock::now();
    while (!cond()) {
        if (msSince(start) > limitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread that the test always joins, also when an assertion returns early.
class joiningThread {
public:
    // The lambdas passed in capture test locals by reference. Declare a joiningThread after
    // everything its lambda uses: destruction runs in reverse order, so the join then comes before
    // those locals go.
    template <typename F>
    explicit joiningThread(F f) : m_thread(f) {}
    // Destroying a std::thread that is still joinable ends the program. After an explicit join()
    // it is no longer joinable, and nothing is left to do here.
    ~joiningThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    // For tests that check a state after the thread has ended. A second call would throw, as the
    // thread is no longer joinable.
    void join() { m_thread.join(); }

private:
    std::thread m_thread;
};

// Both kinds of wait throw, so the error arises whichever of them a wait function uses.
class throwingObject : public Win32SyncObject {
public:
    void wait() override { throw std::runtime_error("wait failed"); }
    bool timedWait(int) override { throw std::runtime_error("timedWait failed"); }
};

TEST(waitForMultipleObjects, firstSignalledInListOrderWinsAndAutoResetIsConsumed) {
    struct testCase {
        bool manualA;
        int first, second;
    };
    // With an auto-reset A the first call takes A and returns 1, and the second finds A unset,
    // takes B and returns 2, which leaves B unset. With a manual-reset A both calls return 1 and B
    // keeps its signal.
    static const testCase cases[] = {
        {false, 1, 2},  // A's signal is taken by the first call
        {true, 1, 1},   // a manual-reset A stays set
    };
    for (const testCase& c : cases) {
        event a(c.manualA), b(false);
        a.set();
        b.set();
        Win32SyncObject* list[] = {&a, &b};
        EXPECT_EQ(waitForMultipleObjects(2, list, false, 1000), c.first) << c.manualA;
        EXPECT_EQ(waitForMultipleObjects(2, list, false, 1000), c.second) << c.manualA;
        EXPECT_EQ(waitForSingleObject(b, 0), c.manualA ? 1 : 0) << "B consumed only when it won";
    }
}

TEST(waitForMultipleObjects, timeoutZeroAndNegativeReturnAtOnceWithoutTesting) {
    event a(false);
    a.set();
    Win32SyncObject* list[] = {&a};
    // The value -1 is missing because it means waiting without a limit; the other negative values
    // act like 0. The event is set, so a call that tested it would return 1.
    static const int timeouts[] = {0, -2, -1000};
    for (int ms : timeouts) EXPECT_EQ(waitForMultipleObjects(1, list, false, ms), 0) << ms;
    EXPECT_EQ(waitForSingleObject(a, 0), 1); // still set: nothing was tested
}

TEST(waitForMultipleObjects, timesOutAfterItsSweeps) {
    event a(false), b(true);
    Win32SyncObject* list[] = {&a, &b};
    const auto start = steadyClock::now();
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 200), 0);
    EXPECT_GE(msSince(start), 199); // 200 sweeps, each at least 1 ms apart
    EXPECT_LT(msSince(start), 20000);
}

TEST(waitForMultipleObjects, wakesForAnObjectSetByAnotherThread) {
    event a(false), b(false);
    Win32SyncObject* list[] = {&a, &b};
    joiningThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.set();
    });
    // Returns 2, the place of b in the list, and takes its signal, so the later test of b gives 0.
    EXPECT_EQ(waitForMultipleObjects(2, list, false, -1), 2);
    setter.join();
    EXPECT_EQ(waitForSingleObject(b, 0), 0);
}

TEST(waitForMultipleObjects, waitAllNeedsEveryObjectAndKeepsWhatATimeOutTook) {
    event a(false), b(false);
    Win32SyncObject* list[] = {&a, &b};
    a.set();
    b.set();
    // Success is 1 here and not a position or a count, and it has consumed both signals.
    EXPECT_EQ(waitForMultipleObjects(2, list, true, 1000), 1);
    EXPECT_EQ(waitForSingleObject(a, 0), 0);
    EXPECT_EQ(waitForSingleObject(b, 0), 0);

    a.set(); // b stays unset: the call times out, but a's signal is gone
    EXPECT_EQ(waitForMultipleObjects(2, list, true, 50), 0);
    EXPECT_EQ(waitForSingleObject(a, 0), 0);

    // The two signals come at different times, a at once and b about 30 ms later, so the wait must
    // go on until both have been seen.
    joiningThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.set();
    });
    a.set();
    EXPECT_EQ(waitForMultipleObjects(2, list, true, -1), 1);
}

TEST(waitForMultipleObjects, takesAFreeMutexAndLeavesItLocked) {
    WEX_namespace::mutex m;
    event e(false);
    Win32SyncObject* list[] = {&e, &m};
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1000), 2);
    // The wait has left the mutex locked for its caller, who has to unlock it. Even the owning
    // thread is refused a second lock.
    EXPECT_FALSE(m.trylock(0));
    m.unlock();
    EXPECT_TRUE(m.trylock(0));
    m.unlock();
}

TEST(waitForMultipleObjects, aThrowingObjectGivesMinusOne) {
    event a(false);
    throwingObject bad;
    Win32SyncObject* list[] = {&a, &bad};
    // The event is unset, so the wait gets as far as the throwing object. The exception does not
    // leave the call, and -1 keeps it apart from a time-out.
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1000), -1);
    EXPECT_EQ(waitForSingleObject(bad, 0), -1);
    EXPECT_EQ(waitForSingleObject(bad, -1), -1);
}

TEST(waitForSingleObject, autoResetOnceManualResetEveryTime) {
    event autoEvent(false), manualEvent(true);
    autoEvent.set();
    manualEvent.set();
    EXPECT_EQ(waitForSingleObject(autoEvent, 0), 1);
    EXPECT_EQ(waitForSingleObject(autoEvent, 0), 0);
    // Waiting takes nothing from a manual-reset event; only reset() clears it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitForSingleObject(manualEvent, 0), 1);
    manualEvent.reset();
    EXPECT_EQ(waitForSingleObject(manualEvent, 0), 0);
}

TEST(event, timedWaitReturnsWhenSetByAnotherThread) {
    event e(false);
    // Taken before the thread starts, so that its whole sleep of 100 ms lies within the measured
    // time.
    const auto start = steadyClock::now();
    joiningThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        e.set();
    });
    EXPECT_TRUE(e.timedWait(30000));
    EXPECT_GE(msSince(start), 95);
    EXPECT_LT(msSince(start), 30000);
    EXPECT_FALSE(e.timedWait(0)); // consumed
}

TEST(event, unsetTimedWaitTimesOutWhateverTheFractionOfTheSecond) {
    // Four waits in a row start at four different fractions of a second; a
    // deadline that does not carry the nanoseconds fails for part of them.
    event e(true);
    for (int i = 0; i < 4; ++i) {
        const auto start = steadyClock::now();
        // Each wait moves the next start by about a quarter of a second. Starts at .10, .35, .60
        // and .85 would put the last deadline at 1.10, which has to carry into the next second.
        EXPECT_FALSE(e.timedWait(250)) << i;
        EXPECT_GE(msSince(start), 245) << i;
        EXPECT_LT(msSince(start), 20000) << i;
    }
}

TEST(event, waitWithoutLimitAndInfiniteTimedWait) {
    event e(false);
    joiningThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    // Takes the first signal, which leaves the next line to wait for the second.
    e.wait();
    EXPECT_TRUE(e.timedWait(-1));
    setter.join();
    // The setter has been joined, so no further signal can arrive and the event must be empty.
    EXPECT_FALSE(e.timedWait(0));
}

TEST(event, autoResetSetWakesExactlyOneWaiter) {
    event e(false);
    std::atomic<int> woken{0};
    joiningThread w1([&] {
        // The limit lets the thread end even if no signal reaches it, so the join at an early
        // return cannot hang.
        if (e.timedWait(30000)) ++woken;
    });
    joiningThread w2([&] {
        if (e.timedWait(30000)) ++woken;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let both wait
    e.set();
    ASSERT_TRUE(eventually([&] { return woken.load() >= 1; }));
    // One waiter is awake by now. The pause gives the other the time to wake wrongly, which the
    // count would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1);
    // Releases the remaining waiter, so that both threads end long before their limit.
    e.set();
    ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
}

TEST(event, manualResetSetWakesEveryWaiterAndStaysSet) {
    event e(true);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e.timedWait(30000)) ++woken;
        });
    // A thread that starts to wait only after set() still succeeds, since the event stays set; the
    // count of 3 does not depend on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_TRUE(e.timedWait(0));
}

// Holds a mutex on another thread until released.
class holder {
public:
    // Returns only once the other thread has the lock, so the test finds the mutex taken from the
    // start. A negative releaseAfterMs holds it until the destructor; otherwise the thread lets go
    // by itself after that time. The same thread locks and unlocks, as a mutex requires.
    explicit holder(WEX_namespace::mutex& m, int releaseAfterMs = -1)
        : m_thread([this, &m, releaseAfterMs] {
              m.lock();
              m_locked.set();
              if (releaseAfterMs >= 0)
                  std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
              else
                  m_release.wait();
              m.unlock();
          }) {
        m_locked.wait();
    }
    ~holder() {
        // Must come before the join, or a thread that waits for the release would never end. The
        // event stays set, so it works even if the thread is not waiting yet.
        m_release.set();
        m_thread.join();
    }

private:
    // Members are built in the order of their declaration. Both events must stand before m_thread,
    // whose code uses them as soon as it starts.
    event m_locked{true};
    event m_release{true};
    std::thread m_thread;
};

TEST(mutex, trylockTimings) {
    WEX_namespace::mutex m;
    EXPECT_FALSE(m.trylock(50)); // below one 100 ms step: returns without trying
    EXPECT_FALSE(m.trylock(99));
    EXPECT_TRUE(m.trylock(0)); // so it was free all along
    m.unlock();
    {
        holder h(m);
        EXPECT_FALSE(m.trylock(0));
        const auto start = steadyClock::now();
        // 250 holds two whole steps of 100 ms, so the call gives up after about 200 ms; hence the
        // bound of 195 and not 245.
        EXPECT_FALSE(m.trylock(250)); // two attempts, each followed by 100 ms
        EXPECT_GE(msSince(start), 195);
        EXPECT_LT(msSince(start), 20000);
    }
    // Leaving the block has joined the holder, so the mutex is free and this call without a limit
    // returns.
    EXPECT_TRUE(m.trylock(-1));
    m.unlock();
}

TEST(mutex, trylockTakesAMutexReleasedDuringItsAttempts) {
    WEX_namespace::mutex m;
    const auto start = steadyClock::now();
    {
        holder h(m, 150);
        // Attempts fall at about 0, 100 and 200 ms. The holder lets go at about 150, so the third
        // one is expected to succeed.
        EXPECT_TRUE(m.trylock(10000));
        EXPECT_GE(msSince(start), 95); // not on the first attempt
        m.unlock();
    }
}

TEST(mutex, stackLockUnlocksAtScopeEndAndOnException) {
    WEX_namespace::mutex m;
    {
        stackLock guard(m);
        EXPECT_FALSE(m.trylock(0));
    }
    EXPECT_TRUE(m.trylock(0));
    m.unlock();
    try {
        // Unwinding destroys the guard before the handler runs, so the mutex is free again after
        // the catch.
        stackLock guard(m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.trylock(0));
    m.unlock();
}

TEST(mutex, keepsACounterConsistentAcrossThreads) {
    WEX_namespace::mutex m;
    // A plain long on purpose: only the mutex protects it. Without exclusion increments could get
    // lost, and the total would miss 4 * 20000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                stackLock guard(m);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(conditionVariable, signalBroadcastAndTimedWait) {
    WEX_namespace::mutex m;
    conditionVariable cv;
    int ready = 0;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The wait is entered with m locked. ready is tested again after each wake-up because
            // a condition variable may wake without a signal, and a thread that comes after the
            // broadcast sees 1 and does not wait at all.
            stackLock guard(m);
            while (ready == 0) cv.wait(m);
            // The wait has locked m again by now, so a plain int is enough for the count.
            ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        stackLock guard(m);
        ready = 1;
        cv.broadcast();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);

    {
        stackLock guard(m);
        const auto start = steadyClock::now();
        EXPECT_FALSE(cv.timedWait(m, 120));
        EXPECT_GE(msSince(start), 115);
    }

    bool flag = false;
    joiningThread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stackLock guard(m);
        flag = true;
        cv.signal();
    });
    // Declared after the signaller, so it unlocks before the signaller is joined; the other way
    // round, a signaller still waiting for m could never end. If the signaller gets m first, flag
    // is already true and the loop below does not wait.
    stackLock guard(m);
    const auto start = steadyClock::now();
    while (!flag && msSince(start) < 30000) (void)cv.timedWait(m, 30000);
    EXPECT_TRUE(flag);
}

TEST(readWriteLock, readersShareAndWritersExclude) {
    readWriteLock rw;
    // Atomic, so that the counts stay exact even if the lock were to let two threads in, which is
    // what they are there to show.
    std::atomic<int> readers{0}, writers{0}, violations{0};
    std::atomic<long> reads{0}, writes{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                readLockGuard guard(rw);
                ++readers;
                if (writers.load() != 0) ++violations;
                --readers;
                ++reads;
            }
        });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                writeLockGuard guard(rw);
                // The increment must give exactly 1: a higher value means that another writer is
                // inside.
                if (++writers != 1 || readers.load() != 0) ++violations;
                --writers;
                ++writes;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(reads.load(), 6000);
    EXPECT_EQ(writes.load(), 2000);
}

TEST(readWriteLock, twoReadersAtOnceAndTheSecondWriterFollowsTheFirst) {
    readWriteLock rw;
    rw.readLock();
    std::atomic<bool> secondReaderIn{false};
    joiningThread reader([&] {
        readLockGuard guard(rw);
        secondReaderIn = true;
    });
    EXPECT_TRUE(eventually([&] { return secondReaderIn.load(); })); // while the first still reads
    reader.join();
    rw.readUnlock();

    rw.writeLock();
    std::atomic<bool> firstReleased{false};
    std::atomic<int> early{0}, done{0};
    joiningThread writer2([&] {
        writeLockGuard guard(rw);
        if (!firstReleased.load()) ++early;
        ++done;
    });
    joiningThread reader2([&] {
        readLockGuard guard(rw);
        if (!firstReleased.load()) ++early;
        ++done;
    });
    // Gives both threads time to reach their locks; neither may get in while the writer holds its
    // own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    // Set before the unlock. In the reverse order a thread that rightly got in could still read
    // false and be counted as early.
    firstReleased = true;
    rw.writeUnlock();
    writer2.join();
    reader2.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(done.load(), 2);
}

} // namespace

namespace {

// A limit of 0 makes poll report the present state without waiting. POLLIN is checked as well
// because poll also counts a descriptor that has only an error or a hang-up.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

} // namespace

TEST(event, descriptorIsReadableExactlyWhileSet) {
    event e(true);
    e.set();
    const int fd = e.readableWhileSet(); // made while set: readable at once
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(fd, e.readableWhileSet());
    e.set(); // a second set changes nothing
    // One reset undoes both sets, so the sets do not add up in the descriptor.
    e.reset();
    EXPECT_FALSE(readable(fd));
    e.reset();
    EXPECT_FALSE(readable(fd));
    e.set();
    EXPECT_TRUE(readable(fd));
    // A wait on a manual-reset event must not drain the descriptor either, as the next line
    // checks.
    EXPECT_TRUE(e.timedWait(0)); // waits see it as before
    EXPECT_TRUE(readable(fd));

    // Set by another thread, it wakes a poll on the descriptor.
    event later(true);
    const int laterFd = later.readableWhileSet();
    EXPECT_FALSE(readable(laterFd));
    std::thread setter([&] { later.set(); });
    pollfd p{laterFd, POLLIN, 0};
    // Gives 1 whether the set comes before the poll or during it, and the limit keeps a lost
    // wake-up from blocking the test.
    EXPECT_EQ(1, ::poll(&p, 1, 10000));
    setter.join();

    event automatic(false);
    // An auto-reset event refuses to hand out a descriptor and throws instead.
    EXPECT_THROW(automatic.readableWhileSet(), std::logic_error);
}
