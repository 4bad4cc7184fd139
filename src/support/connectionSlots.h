#pragma once
// Which connections of a listener keep their slot. Every port is open to
// anyone before a login, so a slot is only lent until the client has sent
// its whole request head (or login): headLimitMs after it began to wait,
// however slowly it trickles, the connection is due to be closed. When the
// listener is full, the connection that has waited longest without
// completing its head makes room for the new one; a connection marked
// complete (a logged-in DJ, a request being answered, a stream) is never
// chosen and has no deadline.
//
// With a limit per address, one peer address holds at most that many
// connections without a complete head: a new one from an address at its
// limit takes the place of that address's longest waiting one, and at the
// table's cap the one to close comes from the address that holds the most,
// so that a flood from one address never closes another's connection.
// The owner may read a candidate's pending bytes before it closes it
// (candidate, then evict), so that a login that has arrived is not lost.
//
// The owner keeps its connections and closes them; this table only decides.
// Connections are keys (the owner's pointer to the connection). Closures are
// logged as one warning per burst with their count: once a second passes
// without another closure, or every minute while a burst goes on; the owner
// wakes for nextWakeMs() and calls sweep() so that the line is written.
// One owner thread; times are steady-clock milliseconds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/logTag.h"

class connectionSlots {
public:
    typedef const void* key;
    static const int defaultHeadLimitMs = 10000;

    // listenerName and waitedFor go into the warning: "admin port 8080:
    // closed 5 connections without a complete request (5 after 10 s, 0 to
    // make room)". capacity 0 means no limit.
    // perAddress: connections without a complete head one address may
    // hold; 0 means no limit.
    connectionSlots(const logTag& tag, std::string listenerName, std::string waitedFor, std::size_t capacity,
                    int headLimitMs = defaultHeadLimitMs, std::size_t perAddress = 0);

    // Before a new connection is added: when the table is full, the key to
    // close for it (already forgotten and counted) and true; false when
    // there is room, and false with victim null when every slot holds a
    // complete connection (the new one is then refused).
    bool makeRoom(std::int64_t nowMs, key& victim);
    // The same in two steps, for a new connection from address: the key to
    // close for it (null when there is room, or when every slot holds a
    // complete connection), still in the table; then evict forgets and
    // counts it.
    key candidate(const std::string& address) const;
    void evict(key k, std::int64_t nowMs);
    // Whether there is no slot for a new connection (the table is at its
    // capacity), or none for a new one without evicting another.
    bool atCapacity() const noexcept { return m_capacity != 0 && m_slots.size() >= m_capacity; }
    // Whether the table is full of complete connections.
    bool full() const noexcept;
    // A new connection that now waits for its head; address: its peer's.
    void add(key k, std::int64_t nowMs, const std::string& address = std::string());
    // Its head or login is complete: out of the deadline and the choice.
    void complete(key k);
    // It waits for a head again, with a new deadline from nowMs.
    void restart(key k, std::int64_t nowMs);
    // It waits but owes nothing yet: a kept connection between requests, or
    // one lingering after its last reply. Like restart, but it is the first
    // chosen to make room, and neither that nor its deadline is counted in
    // the warning: a client that simply stops is no fault.
    void idle(key k, std::int64_t nowMs);
    // The first byte of its next request came: counted again, the deadline
    // from idle kept.
    void awake(key k);
    // It ended; unknown keys are ignored.
    void remove(key k) noexcept;

    // Keys past their deadline, forgotten and counted; the caller closes
    // them. Writes the burst's warning when it is due.
    std::vector<key> sweep(std::int64_t nowMs);
    // The next deadline or warning; 0 when nothing waits.
    std::int64_t nextWakeMs() const noexcept;

    // A listener bound to port 0 learns its name only once it is open.
    void setListenerName(std::string name) { m_listenerName = std::move(name); }

    std::size_t size() const noexcept { return m_slots.size(); }
    bool waiting(key k) const;  // known and not complete
    int headLimitMs() const noexcept { return m_headLimitMs; }

private:
    struct slot {
        std::int64_t startMs;
        std::uint64_t order;  // of the start, for two in the same millisecond
        bool complete;
        bool idle;
        std::string address;
    };
    // The waiting slot of address to close first: an idle one, else the one
    // that started first; of every address when address is null.
    std::map<key, slot>::const_iterator oldestWaiting(const std::string* address) const;
    static bool startedBefore(const slot& a, const slot& b) noexcept {
        return a.startMs < b.startMs || (a.startMs == b.startMs && a.order < b.order);
    }
    void setComplete(slot& s, bool complete);
    void forget(std::map<key, slot>::iterator it);
    void counted(bool evicted, std::int64_t nowMs);
    void warnIfDue(std::int64_t nowMs);

    logTag m_tag;
    std::string m_listenerName;
    std::string m_waitedFor;
    std::size_t m_capacity;
    int m_headLimitMs;
    std::size_t m_perAddress;
    std::map<key, slot> m_slots;
    std::uint64_t m_nextOrder = 0;
    std::map<std::string, std::size_t> m_waitingByAddress;  // only addresses with waiting slots
    unsigned m_expired = 0;          // of the current burst
    unsigned m_evicted = 0;
    bool m_inBurst = false;
    std::int64_t m_burstStartMs = 0;
    std::int64_t m_lastCloseMs = 0;
};
