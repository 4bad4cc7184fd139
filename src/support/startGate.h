#pragma once
// A one-shot gate: closed at construction, opened once, open from then on.
// Threads that must not start before something else is ready wait on it; the
// stop flag ends their wait as well, so a program that stops during start-up
// never leaves a thread waiting. Waits sleep until woken, by the opening or by
// setStopFlag(true); nothing polls.
//
// Any thread may open, test or wait. The gate must outlive every waiter.

#include <condition_variable>
#include <mutex>

#include "support/thread.h"

class startGate final : private stopWaker {
public:
    startGate();
    ~startGate();
    startGate(const startGate&) = delete;
    startGate& operator=(const startGate&) = delete;

    // Opens the gate and wakes every waiter; later calls change nothing.
    void open() noexcept;
    bool isOpen() const noexcept;
    // Blocks until the gate is open (true) or the stop flag is set (false);
    // an open gate wins when both hold.
    bool wait();

private:
    void wakeForStop() noexcept override;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_open = false;
};
