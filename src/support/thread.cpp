#include "support/thread.h"

#include <cxxabi.h>
#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/steadyClock.h"

std::atomic<std::int64_t> g_timeMultiplier{1};

namespace {
// Carries no data, so relaxed order is enough: pollers see a change within
// one sleep step.
std::atomic<bool> s_stopFlag{false};

struct stopWakers {
    std::mutex m_lock;
    std::vector<stopWaker*> m_wakers;
};
// Built on first use: gates may be globals of other files.
stopWakers& wakers() {
    static stopWakers s_wakers;
    return s_wakers;
}
} // namespace

thread_CORE::thread_CORE() noexcept : m_running(false), m_id() {}

thread_CORE::~thread_CORE() { join(); }

int thread_CORE::join() noexcept {
    if (!m_running) return 0;
    const int result = pthread_join(m_id, nullptr);
    m_running = false;
    return result;
}

void thread_CORE::startThread(void* (*entry)(void*), void* arg) {
    if (m_running) throw std::runtime_error("thread::start() - Already exists");
    pthread_t id;
    if (pthread_create(&id, nullptr, entry, arg) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    m_id = id;
    m_running = true;
}

void* threadDetail::runBody(void* object, int (*body)(void*)) {
    (void)blockSignals(); // the main thread's start-up tests this; here a failure changes nothing
    int result = -1;
    try {
        result = body(object);
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation must unwind through here
    } catch (...) {
        // Bodies catch at their own boundary; one that does not must not take
        // the process down with it.
        result = -1;
    }
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(result));
}

void functionThread::start() { startThread(&functionThread::entry, this); }

void* functionThread::entry(void* self) {
    return threadDetail::runBody(self, [](void* p) -> int {
        return static_cast<functionThread*>(p)->m_function() ? 1 : 0;
    });
}

int blockSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    static const int signals[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT,
                                  SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    for (int s : signals) sigaddset(&set, s);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stopFlag() noexcept { return s_stopFlag.load(std::memory_order_relaxed); }

void raiseStopFlagQuietly() noexcept { s_stopFlag.store(true, std::memory_order_relaxed); }

void setStopFlag(bool value) noexcept {
    s_stopFlag.store(value, std::memory_order_relaxed);
    if (!value) return;
    stopWakers& w = wakers();
    std::lock_guard<std::mutex> guard(w.m_lock);
    for (stopWaker* waker : w.m_wakers) waker->wakeForStop();
}

void addStopWaker(stopWaker* waker) {
    stopWakers& w = wakers();
    std::lock_guard<std::mutex> guard(w.m_lock);
    w.m_wakers.push_back(waker);
}

void removeStopWaker(stopWaker* waker) noexcept {
    stopWakers& w = wakers();
    std::lock_guard<std::mutex> guard(w.m_lock);
    w.m_wakers.erase(std::remove(w.m_wakers.begin(), w.m_wakers.end(), waker), w.m_wakers.end());
}

namespace {

// One sleeper of pauseUnlessStopped, registered while it sleeps.
class stopPause final : private stopWaker {
public:
    stopPause() { addStopWaker(this); }
    ~stopPause() { removeStopWaker(this); }
    stopPause(const stopPause&) = delete;
    stopPause& operator=(const stopPause&) = delete;

    bool sleep(std::int64_t ms) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_wake.wait_for(guard, std::chrono::milliseconds(ms), [] { return stopFlag(); });
    }

private:
    void wakeForStop() noexcept override {
        // Taking the lock orders the wake after the sleeper's test of the flag.
        { std::lock_guard<std::mutex> guard(m_lock); }
        m_wake.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
};

} // namespace

bool pauseUnlessStopped(std::int64_t ms) {
    if (stopFlag()) return true;
    stopPause pause;
    return pause.sleep(ms < 0 ? 0 : ms);
}

std::int64_t millisecondClock() noexcept {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const std::int64_t ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // In unsigned arithmetic: a huge multiplier wraps the 64 bits instead of
    // overflowing a signed product.
    const std::uint64_t scaled = static_cast<std::uint64_t>(ms) *
                                 static_cast<std::uint64_t>(g_timeMultiplier.load(std::memory_order_relaxed));
    return static_cast<std::int64_t>(scaled);
}

std::int64_t pacingClockMs() noexcept {
    const std::uint64_t scaled = static_cast<std::uint64_t>(steadyMilliseconds()) *
                                 static_cast<std::uint64_t>(g_timeMultiplier.load(std::memory_order_relaxed));
    return static_cast<std::int64_t>(scaled);
}

std::uint32_t millisecondClock32() noexcept {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<std::uint32_t>(tv.tv_sec) * 1000u + static_cast<std::uint32_t>(tv.tv_usec / 1000);
}

int selectSleep(int seconds, int microseconds) noexcept {
    // Linux folds surplus microseconds into the seconds instead of failing;
    // refuse them here so that a slip never turns into a long sleep.
    if (microseconds < 0 || microseconds >= 1000000 || seconds < 0) {
        errno = EINVAL;
        return -1;
    }
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    return select(0, nullptr, nullptr, nullptr, &tv);
}
