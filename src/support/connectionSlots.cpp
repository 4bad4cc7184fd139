#include "support/connectionSlots.h"

#include <utility>

namespace {

// A burst ends after a second without a closure; a longer one is reported
// every minute.
const std::int64_t kQuietMs = 1000;
const std::int64_t kLongBurstMs = 60000;

} // namespace

connectionSlots::connectionSlots(const logTag& tag, std::string listenerName, std::string waitedFor,
                                 std::size_t capacity, int headLimitMs)
    : m_tag(tag), m_listenerName(std::move(listenerName)), m_waitedFor(std::move(waitedFor)), m_capacity(capacity),
      m_headLimitMs(headLimitMs) {}

bool connectionSlots::full() const noexcept {
    if (m_capacity == 0 || m_slots.size() < m_capacity) return false;
    for (const auto& s : m_slots)
        if (!s.second.complete) return false;
    return true;
}

bool connectionSlots::makeRoom(std::int64_t nowMs, key& victim) {
    victim = nullptr;
    if (m_capacity == 0 || m_slots.size() < m_capacity) return false;
    // an idle one first, then the one that has waited longest
    auto oldest = m_slots.end();
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        if (it->second.complete) continue;
        if (oldest == m_slots.end() || it->second.idle > oldest->second.idle ||
            (it->second.idle == oldest->second.idle && it->second.startMs < oldest->second.startMs))
            oldest = it;
    }
    if (oldest == m_slots.end()) return false;
    victim = oldest->first;
    const bool idle = oldest->second.idle;
    m_slots.erase(oldest);
    if (!idle) counted(true, nowMs);
    return true;
}

void connectionSlots::add(key k, std::int64_t nowMs) { m_slots[k] = slot{nowMs, false, false}; }

void connectionSlots::complete(key k) {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) it->second.complete = true;
}

void connectionSlots::restart(key k, std::int64_t nowMs) {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) it->second = slot{nowMs, false, false};
}

void connectionSlots::idle(key k, std::int64_t nowMs) {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) it->second = slot{nowMs, false, true};
}

void connectionSlots::awake(key k) {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) it->second.idle = false;
}

void connectionSlots::remove(key k) noexcept { m_slots.erase(k); }

bool connectionSlots::waiting(key k) const {
    const auto it = m_slots.find(k);
    return it != m_slots.end() && !it->second.complete;
}

std::vector<connectionSlots::key> connectionSlots::sweep(std::int64_t nowMs) {
    std::vector<key> due;
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (!it->second.complete && nowMs - it->second.startMs >= m_headLimitMs) {
            due.push_back(it->first);
            if (!it->second.idle) counted(false, nowMs);
            it = m_slots.erase(it);
        } else {
            ++it;
        }
    }
    warnIfDue(nowMs);
    return due;
}

std::int64_t connectionSlots::nextWakeMs() const noexcept {
    std::int64_t next = 0;
    for (const auto& s : m_slots)
        if (!s.second.complete && (next == 0 || s.second.startMs + m_headLimitMs < next))
            next = s.second.startMs + m_headLimitMs;
    if (m_inBurst) {
        std::int64_t warnAt = m_lastCloseMs + kQuietMs;
        if (m_burstStartMs + kLongBurstMs < warnAt) warnAt = m_burstStartMs + kLongBurstMs;
        if (next == 0 || warnAt < next) next = warnAt;
    }
    return next;
}

void connectionSlots::counted(bool evicted, std::int64_t nowMs) {
    ++(evicted ? m_evicted : m_expired);
    if (!m_inBurst) {
        m_inBurst = true;
        m_burstStartMs = nowMs;
    }
    m_lastCloseMs = nowMs;
}

void connectionSlots::warnIfDue(std::int64_t nowMs) {
    if (!m_inBurst) return;
    if (nowMs - m_lastCloseMs < kQuietMs && nowMs - m_burstStartMs < kLongBurstMs) return;
    const unsigned total = m_expired + m_evicted;
    m_tag.warning(m_listenerName + ": closed " + std::to_string(total) +
                  (total == 1 ? " connection" : " connections") + " without a complete " + m_waitedFor + " (" +
                  std::to_string(m_expired) + " after " + std::to_string(m_headLimitMs / 1000) + " s, " +
                  std::to_string(m_evicted) + " to make room)");
    m_expired = m_evicted = 0;
    m_inBurst = false;
}
