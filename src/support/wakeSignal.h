#pragma once
// What a thread sleeps on while it waits for something another thread does: PCM delivered, a
// reader drained, room in a ring, an event set. The thread that changes the state calls notify;
// every waiter wakes, tests its condition and sleeps again if it does not hold yet. Raising the
// stop flag notifies every wakeSignal that exists, so no wait outlasts a stop.
//
// No lock of the caller is held by the signal: the waiter takes a ticket, tests its condition
// (under whatever lock guards it), then sleeps only if nothing was notified since the ticket.
// A notify with nobody asleep costs two atomic operations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/thread.h"

class wakeSignal final : private stopWaker {
public:
    using clock = std::chrono::steady_clock;

    // Registers with the stop flag (addStopWaker).
    wakeSignal();
    ~wakeSignal();
    wakeSignal(const wakeSignal&) = delete;
    wakeSignal& operator=(const wakeSignal&) = delete;

    // Wakes every thread asleep in this signal. Any thread, any time.
    void notify() noexcept;

    // Taken before the waiter tests its condition.
    std::uint64_t ticket() const noexcept { return m_generation.load(); }
    static constexpr clock::time_point noDeadline() noexcept { return clock::time_point::max(); }
    // Sleeps until a notify after ticket, the stop flag, or deadline. False at the deadline.
    bool sleepAfter(std::uint64_t ticket, clock::time_point deadline);

    // Waits until ready() holds, the stop flag is raised or ms have passed (-1: no limit), and
    // returns what ready() said last. ready() runs on the caller's thread without any lock here.
    template <typename F>
    bool waitFor(F&& ready, int ms);

private:
    void wakeForStop() noexcept override { notify(); }

    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<int> m_sleepers{0};
    std::mutex m_lock;
    std::condition_variable m_cond;
};

template <typename F>
bool wakeSignal::waitFor(F&& ready, int ms)
{
    const clock::time_point deadline = ms < 0 ? noDeadline() : clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const std::uint64_t t = ticket();
        if (ready()) return true;
        if (stopFlag()) return false;
        if (!sleepAfter(t, deadline)) return ready();
    }
}
