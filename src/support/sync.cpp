/*
 * Wraps POSIX mutexes and condition variables, and builds events, multi-object waits and a
 * reader-writer lock on them. An event keeps its state under its own mutex; set changes it, then
 * wakes waiters through the condition variable, pollers through an eventfd and multi-object waits
 * through the registered wake signals. waitForMultipleObjects registers one signal with the events
 * in its list, tests the objects without blocking and sleeps on that signal between rounds. The
 * two wait functions turn exceptions into -1, while the classes report failures by throwing.
 */
#include "support/sync.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/thread.h"
#include "support/wakeSignal.h"

namespace WEX_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throw std::runtime_error("Could not create mutex");
}

mutex::~mutex() { (void)pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) throw std::runtime_error("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0) throw std::runtime_error("Could not unlock mutex");
}

bool mutex::trylock(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        if (r == EBUSY) return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    // The time-out counts in whole 100 ms steps, rounded down.
    const int attempts = ms / 100;
    // For 250 ms this tries at about 0 and 100 ms and gives up at about 200 ms. A negative ms
    // other than -1 makes no attempt and returns false.
    for (int i = 0; i < attempts; ++i) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        usleep(100000);
        if (r != EBUSY) throw std::runtime_error("Could not trylock mutex");
    }
    return false;
}

stackLock::~stackLock() {
    try {
        m_mutex->unlock();
    } catch (...) {
        // A default mutex held by this thread always unlocks.
    }
}

conditionVariable::conditionVariable() {
    if (pthread_cond_init(&m_cond, nullptr) != 0)
        throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { (void)pthread_cond_destroy(&m_cond); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0) throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0)
        throw std::runtime_error("Could not broadcast on condition variable");
}

// The mutex is released during the sleep and held again on return. A wake-up may be spurious, so
// callers test their condition in a loop.
void conditionVariable::wait(mutex& held) {
    if (pthread_cond_wait(&m_cond, held.native()) != 0)
        throw std::runtime_error("Could not wait on condition variable");
}

bool conditionVariable::timedWait(mutex& held, int ms) {
    timespec deadline;
    // pthread_cond_timedwait takes an absolute time, and a condition variable with default
    // attributes measures it on CLOCK_REALTIME.
    clock_gettime(CLOCK_REALTIME, &deadline);
    // Carry whole seconds out of the nanoseconds, or the deadline would be
    // invalid for part of every second.
    long long nsec = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms % 1000) * 1000000LL;
    deadline.tv_sec += ms / 1000;
    // With 1500 ms at 10.7 s, nsec is 700,000,000 + 500,000,000; the carry leaves 200,000,000 and
    // the deadline is 12.2 s.
    if (nsec >= 1000000000LL) {
        nsec -= 1000000000LL;
        deadline.tv_sec += 1;
    } else if (nsec < 0) {
        // The remainder of a negative ms is negative too: -300 ms at 10.1 s gives -200,000,000,
        // which borrows a second and ends at 9.8 s.
        nsec += 1000000000LL;
        deadline.tv_sec -= 1;
    }
    deadline.tv_nsec = static_cast<long>(nsec);
    const int r = pthread_cond_timedwait(&m_cond, held.native(), &deadline);
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    throw std::runtime_error("timedWait error");
}

event::event(bool manualReset) : m_manualReset(manualReset), m_signalled(false) {}

event::~event() {
    if (m_descriptor != -1) (void)::close(m_descriptor);
}

namespace {

// The counter of an eventfd is 1 while the event is set and 0 otherwise.
void raiseDescriptor(int fd) noexcept {
    // A write adds this eight-byte value to the counter. Callers write only while the counter is
    // 0, which keeps it at 1.
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void clearDescriptor(int fd) noexcept {
    // One read takes the whole counter and leaves it 0, so the descriptor stops polling readable.
    std::uint64_t value = 0;
    (void)!::read(fd, &value, sizeof value); // non-blocking: nothing to take is fine
}

} // namespace

void event::set() {
    stackLock guard(m_lock);
    // The old state is tested before it is overwritten, so setting an event twice writes once.
    if (m_descriptor != -1 && !m_signalled) raiseDescriptor(m_descriptor);
    m_signalled = true;
    // Every waiter wakes even with automatic reset; the first to get the lock clears the state,
    // and the others find it unset and sleep on.
    m_cond.broadcast();
    // Notifying under the lock means that once unwatch has returned, no set can still be using the
    // removed signal.
    for (wakeSignal* w : m_watchers) w->notify();
}

void event::watch(wakeSignal& signal) {
    stackLock guard(m_lock);
    m_watchers.push_back(&signal);
}

void event::unwatch(wakeSignal& signal) {
    stackLock guard(m_lock);
    // Removes one registration only: an event listed twice in one wait is watched twice and
    // unwatched twice.
    const auto it = std::find(m_watchers.begin(), m_watchers.end(), &signal);
    if (it != m_watchers.end()) m_watchers.erase(it);
}

void event::reset() {
    stackLock guard(m_lock);
    if (m_descriptor != -1 && m_signalled) clearDescriptor(m_descriptor);
    m_signalled = false;
}

int event::readableWhileSet() {
    // An automatic-reset event is cleared by the wait that takes it, which a
    // poll on the descriptor would not do.
    if (!m_manualReset) throw std::logic_error("readableWhileSet needs a manual-reset event");
    stackLock guard(m_lock);
    if (m_descriptor == -1) {
        m_descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_descriptor == -1) throw std::runtime_error("Could not create event descriptor");
        // The event may have been set before the descriptor existed, so the new counter is brought
        // into step under the same lock.
        if (m_signalled) raiseDescriptor(m_descriptor);
    }
    return m_descriptor;
}

void event::wait() {
    stackLock guard(m_lock);
    while (!m_signalled) m_cond.wait(m_lock);
    // Cleared under the lock that saw the event set, so no second waiter can take the same set.
    if (!m_manualReset) m_signalled = false;
}

bool event::timedWait(int ms) {
    if (ms == -1) {
        wait();
        return true;
    }
    stackLock guard(m_lock);
    if (ms == 0) {
        const bool was = m_signalled;
        if (was && !m_manualReset) m_signalled = false;
        return was;
    }
    for (;;) {
        if (m_signalled) {
            if (!m_manualReset) m_signalled = false;
            return true;
        }
        if (!m_cond.timedWait(m_lock, ms)) return false;
    }
}

int waitForSingleObject(Win32SyncObject& object, int ms) noexcept {
    try {
        return object.timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// Makes every event of a list notify one signal, for the life of one wait.
class watchingEvents {
public:
    watchingEvents(int count, Win32SyncObject* objects[], wakeSignal& signal) : m_signal(signal) {
        for (int i = 0; i < count; ++i) {
            event* e = dynamic_cast<event*>(objects[i]);
            if (!e) {
                m_onlyEvents = false;
                continue;
            }
            e->watch(signal);
            m_events.push_back(e);
        }
    }
    ~watchingEvents() {
        for (event* e : m_events) {
            try {
                e->unwatch(m_signal);
            } catch (...) {
                // A default mutex held by nobody else always locks.
            }
        }
    }
    watchingEvents(const watchingEvents&) = delete;
    watchingEvents& operator=(const watchingEvents&) = delete;

    bool onlyEvents() const noexcept { return m_onlyEvents; }

private:
    wakeSignal& m_signal;
    std::vector<event*> m_events;
    bool m_onlyEvents = true;
};

} // namespace

int waitForMultipleObjects(int count, Win32SyncObject* objects[], bool waitAll, int ms) noexcept {
    if (ms == 0 || (ms < 0 && ms != -1)) return 0;
    if (count <= 0) return 0;
    try {
        // Declared before watching, so it is destroyed only after the events have dropped their
        // pointers to it.
        wakeSignal woken;
        watchingEvents watching(count, objects, woken);
        const wakeSignal::clock::time_point deadline =
            ms == -1 ? wakeSignal::noDeadline() : wakeSignal::clock::now() + std::chrono::milliseconds(ms);
        // With waitAll, later rounds skip what is already taken: another test would consume a
        // further set of an automatic-reset event, and a mutex held by this wait would answer
        // busy.
        std::vector<bool> taken(static_cast<std::size_t>(count), false);
        int takenCount = 0;
        for (;;) {
            // Read before the tests, so that a set arriving between a test and the sleep comes
            // after the ticket.
            const std::uint64_t ticket = woken.ticket();
            for (int i = 0; i < count; ++i) {
                if (taken[static_cast<std::size_t>(i)]) continue;
                if (objects[i]->timedWait(0)) {
                    taken[static_cast<std::size_t>(i)] = true;
                    if (!waitAll) return i + 1;
                    if (++takenCount == count) return 1;
                }
            }
            // Tested after the objects, so one that is ready is still taken while the stop flag is
            // up.
            if (stopFlag()) return 0;
            // Only an event tells when it is set; anything else is tested again 1 ms on.
            wakeSignal::clock::time_point until = deadline;
            if (!watching.onlyEvents())
                until = std::min(deadline, wakeSignal::clock::now() + std::chrono::milliseconds(1));
            // A sleep shortened to 1 ms can also end without a notify, so the clock decides
            // whether the whole wait is over.
            if (!woken.sleepAfter(ticket, until) && wakeSignal::clock::now() >= deadline) return 0;
        }
    } catch (...) {
        return -1;
    }
}

void readWriteLock::readLock() {
    // A thread must not ask for a second read lock while it holds one: with a writer waiting in
    // between, each would wait for the other.
    stackLock guard(m_lock);
    while (m_count < 0 || m_writerWaiting) m_readersGo.wait(m_lock);
    ++m_count;
}

void readWriteLock::readUnlock() {
    stackLock guard(m_lock);
    --m_count;
    if (m_count == 0 && m_writerWaiting) m_writerGo.signal();
}

void readWriteLock::writeLock() {
    stackLock guard(m_lock);
    while (m_count != 0) {
        // Set again in each round, because another writer that got in first has cleared it.
        m_writerWaiting = true;
        m_writerGo.wait(m_lock);
    }
    m_count = -1;
    m_writerWaiting = false;
}

void readWriteLock::writeUnlock() {
    stackLock guard(m_lock);
    m_count = 0;
    m_writerWaiting = false;
    // Both kinds are woken, and whoever gets m_lock first goes on. A writer that loses to readers
    // raises m_writerWaiting again, which holds back later readers.
    m_readersGo.broadcast();
    m_writerGo.signal();
}

readLockGuard::~readLockGuard() {
    try {
        m_lock->readUnlock();
    } catch (...) {
    }
}

writeLockGuard::~writeLockGuard() {
    try {
        m_lock->writeUnlock();
    } catch (...) {
    }
}

} // namespace WEX_namespace
