#include "support/startGate.h"

startGate::startGate() { addStopWaker(this); }

startGate::~startGate() { removeStopWaker(this); }

void startGate::open() noexcept {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
    }
    m_wake.notify_all();
}

bool startGate::isOpen() const noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
}

bool startGate::wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_open || stopFlag(); });
    return m_open;
}

void startGate::wakeForStop() noexcept {
    // Taking the lock orders the wake after a waiter's test of the flag, so
    // the wake cannot fall between that test and its sleep.
    { std::lock_guard<std::mutex> guard(m_lock); }
    m_wake.notify_all();
}
