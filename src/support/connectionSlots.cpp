/*
 * Keeps a table of a listener's connections and chooses which to close when they take too long or
 * room is needed. A slot is waiting from add, restart or idle until complete; m_waitingByAddress
 * counts the waiting slots per address, and changes go through setComplete so that both agree.
 * candidate and makeRoom pick among waiting slots, and sweep drops those past the time limit.
 * Closures of connections that were not idle are summed up into bursts for one warning, and
 * nextWakeMs gives the time at which sweep next has work.
 */
#include "support/connectionSlots.h"

#include <utility>

namespace {

// A burst ends after a second without a closure; a longer one is reported
// every minute.
const std::int64_t kQuietMs = 1000;
const std::int64_t kLongBurstMs = 60000;

} // namespace

connectionSlots::connectionSlots(const logTag& tag, std::string listenerName, std::string waitedFor,
                                 std::size_t capacity, int headLimitMs, std::size_t perAddress)
    : m_tag(tag), m_listenerName(std::move(listenerName)), m_waitedFor(std::move(waitedFor)), m_capacity(capacity),
      m_headLimitMs(headLimitMs), m_perAddress(perAddress) {}

// Waiting slots can be evicted, so the table counts as full just when it is at capacity and none
// is waiting.
bool connectionSlots::full() const noexcept { return atCapacity() && m_waitingByAddress.empty(); }

std::map<connectionSlots::key, connectionSlots::slot>::const_iterator
connectionSlots::oldestWaiting(const std::string* address) const {
    // an idle one first, then the one that has waited longest
    auto oldest = m_slots.end();
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        if (it->second.complete || (address && it->second.address != *address)) continue;
        // true compares greater than false, so an idle slot beats one that is not, however long
        // that one has waited; the start decides between equals.
        if (oldest == m_slots.end() || it->second.idle > oldest->second.idle ||
            (it->second.idle == oldest->second.idle && startedBefore(it->second, oldest->second)))
            oldest = it;
    }
    return oldest;
}

// Names a slot to give up for a newcomer from address, or nullptr if none is needed or available;
// the removal is left to evict. An address already at its own limit gives up one of its own slots
// even below capacity.
connectionSlots::key connectionSlots::candidate(const std::string& address) const {
    if (m_perAddress != 0) {
        const auto held = m_waitingByAddress.find(address);
        if (held != m_waitingByAddress.end() && held->second >= m_perAddress) {
            const auto it = oldestWaiting(&address);
            if (it != m_slots.end()) return it->first;
        }
    }
    if (!atCapacity()) return nullptr;
    const auto first = oldestWaiting(nullptr);
    // oldestWaiting prefers idle slots, so if this one is not idle, no waiting slot is.
    if (first != m_slots.end() && first->second.idle) return first->first;
    // The address that holds the most waiting slots gives one up; of two
    // that hold as many, the one whose connection has waited longest.
    const std::string* most = nullptr;
    std::size_t mostHeld = 0;
    const slot* mostOldest = nullptr;
    for (const auto& held : m_waitingByAddress) {
        if (held.second < mostHeld) continue;
        const auto oldest = oldestWaiting(&held.first);
        if (oldest == m_slots.end()) continue;
        // Counts in the map are at least 1, so the first address passes by the left test and
        // mostOldest is set before it is read. If two addresses hold 3 each and a third holds 1,
        // the start decides between the two.
        if (held.second > mostHeld || startedBefore(oldest->second, *mostOldest)) {
            most = &held.first;
            mostHeld = held.second;
            mostOldest = &oldest->second;
        }
    }
    if (!most) return nullptr;
    return oldestWaiting(most)->first;
}

void connectionSlots::evict(key k, std::int64_t nowMs) {
    const auto it = m_slots.find(k);
    if (it == m_slots.end()) return;
    // Read before forget, which erases the slot. Idle closures stay out of the warning's counts.
    const bool idle = it->second.idle;
    forget(it);
    if (!idle) counted(true, nowMs);
}

bool connectionSlots::makeRoom(std::int64_t nowMs, key& victim) {
    victim = nullptr;
    if (!atCapacity()) return false;
    const auto oldest = oldestWaiting(nullptr);
    if (oldest == m_slots.end()) return false;
    victim = oldest->first;
    evict(victim, nowMs);
    return true;
}

void connectionSlots::setComplete(slot& s, bool complete) {
    if (s.complete == complete) return;
    s.complete = complete;
    if (!complete) {
        ++m_waitingByAddress[s.address];
        return;
    }
    const auto held = m_waitingByAddress.find(s.address);
    // Entries are erased at 0 because full() takes an empty map to mean that nobody waits.
    if (held != m_waitingByAddress.end() && --held->second == 0) m_waitingByAddress.erase(held);
}

void connectionSlots::forget(std::map<key, slot>::iterator it) {
    setComplete(it->second, true);
    m_slots.erase(it);
}

void connectionSlots::add(key k, std::int64_t nowMs, const std::string& address) {
    // A key added again must first leave the count of its old address.
    remove(k);
    slot& s = m_slots[k];
    // Starts out complete, so that setComplete sees a change and counts the address.
    s = slot{nowMs, m_nextOrder++, true, false, address};
    setComplete(s, false);
}

void connectionSlots::complete(key k) {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) setComplete(it->second, true);
}

void connectionSlots::restart(key k, std::int64_t nowMs) {
    const auto it = m_slots.find(k);
    if (it == m_slots.end()) return;
    it->second.startMs = nowMs;
    it->second.order = m_nextOrder++;
    it->second.idle = false;
    setComplete(it->second, false);
}

void connectionSlots::idle(key k, std::int64_t nowMs) {
    const auto it = m_slots.find(k);
    if (it == m_slots.end()) return;
    it->second.startMs = nowMs;
    it->second.order = m_nextOrder++;
    it->second.idle = true;
    setComplete(it->second, false);
}

void connectionSlots::awake(key k) {
    const auto it = m_slots.find(k);
    // The start stays as it was, so waking up does not renew the time limit.
    if (it != m_slots.end()) it->second.idle = false;
}

void connectionSlots::remove(key k) noexcept {
    const auto it = m_slots.find(k);
    if (it != m_slots.end()) forget(it);
}

bool connectionSlots::waiting(key k) const {
    const auto it = m_slots.find(k);
    return it != m_slots.end() && !it->second.complete;
}

std::vector<connectionSlots::key> connectionSlots::sweep(std::int64_t nowMs) {
    std::vector<key> due;
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (!it->second.complete && nowMs - it->second.startMs >= m_headLimitMs) {
            due.push_back(it->first);
            const bool idle = it->second.idle;
            // The iterator moves on before the erase invalidates the old position.
            forget(it++);
            if (!idle) counted(false, nowMs);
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
        // If the burst began at 10000 and the last closure was at 69500, the quiet end would be
        // 70500, so the minute mark at 70000 is used.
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
    // The next closure opens a new burst, so a long run of closures is reported in pieces, each
    // with its own counts.
    m_expired = m_evicted = 0;
    m_inBurst = false;
}
