#include "support/wakeSignal.h"

wakeSignal::wakeSignal() { addStopWaker(this); }

wakeSignal::~wakeSignal() { removeStopWaker(this); }

void wakeSignal::notify() noexcept
{
    // Sequentially consistent on both sides: either this sees the sleeper, or the sleeper sees
    // the new generation before it sleeps.
    m_generation.fetch_add(1);
    if (m_sleepers.load() == 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_cond.notify_all();
}

bool wakeSignal::sleepAfter(std::uint64_t ticket, clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_sleepers.fetch_add(1);
    bool woken = true;
    while (m_generation.load() == ticket && !stopFlag()) {
        if (deadline == noDeadline()) {
            m_cond.wait(guard);
        } else if (m_cond.wait_until(guard, deadline) == std::cv_status::timeout) {
            woken = m_generation.load() != ticket || stopFlag();
            break;
        }
    }
    m_sleepers.fetch_sub(1);
    return woken;
}
