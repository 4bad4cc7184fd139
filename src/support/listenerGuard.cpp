/*
 * Gives C listeners a flat set of functions over one guard object that bundles accept back-off,
 * connection slots and request pacing. Each call forwards to one of these parts, except rename,
 * which goes to all three, and turns bool results into 1 or 0. The caller passes in the current
 * time and closes connections itself: make_room and sweep only name the keys. The functions take
 * no lock, so one thread has to make all calls on a guard.
 */
#include "support/listenerGuard.h"

#include <new>
#include <string>

#include "support/acceptBackoff.h"
#include "support/connectionSlots.h"
#include "support/logLimit.h"
#include "support/requestPacing.h"

// The member order matters. m_tag comes first because the other parts are built from it, and
// m_pacingLog precedes m_pacing, which is given it. Destruction runs backwards, so m_tag still
// exists when m_pacingLog writes its last held-back line. The tag text is not copied and must
// outlive the guard.
struct listener_guard {
    listener_guard(const char* tag, const char* name, const char* waitedFor, std::size_t capacity, int headLimitMs)
        : m_tag(tag), m_backoff(m_tag, name), m_slots(m_tag, name, waitedFor, capacity, headLimitMs),
          m_pacingLog(m_tag), m_pacing(m_pacingLog, name) {}

    logTag m_tag;
    acceptBackoff m_backoff;
    connectionSlots m_slots;
    limitedLog m_pacingLog;
    requestPacing m_pacing;
};

// The C callers cannot take exceptions: a failure to log or to grow a table
// costs that one step, never the server.
listener_guard* listener_guard_create(const char* tag, const char* listener_name, const char* waited_for,
                                      size_t capacity, int head_limit_ms) {
    try {
        // If a part throws while being built, the language destroys the finished ones and frees
        // the memory, so null leaves nothing behind.
        return new listener_guard(tag, listener_name, waited_for, capacity, head_limit_ms);
    } catch (...) {
        return nullptr;
    }
}

// A null guard is allowed. Deleting may still log one line, the pacing line held back last.
void listener_guard_destroy(listener_guard* guard) { delete guard; }

void listener_guard_rename(listener_guard* guard, const char* listener_name) {
    try {
        guard->m_backoff.setListenerName(listener_name);
        guard->m_slots.setListenerName(listener_name);
        guard->m_pacing.setListenerName(listener_name);
    } catch (...) {
    }
}

int listener_guard_accept_transient(int error) { return acceptBackoff::isTransient(error) ? 1 : 0; }

int listener_guard_accept_paused(const listener_guard* guard, long long now_ms) {
    return guard->m_backoff.paused(now_ms) ? 1 : 0;
}

long long listener_guard_accept_resume_ms(const listener_guard* guard) { return guard->m_backoff.resumeAtMs(); }

void listener_guard_accept_failed(listener_guard* guard, int error, long long now_ms) {
    try {
        guard->m_backoff.failed(error, now_ms);
    } catch (...) {
    }
}

void listener_guard_accept_succeeded(listener_guard* guard) {
    try {
        guard->m_backoff.succeeded();
    } catch (...) {
    }
}

const void* listener_guard_make_room(listener_guard* guard, long long now_ms) {
    // Null from the start, so a throw before a key is chosen reads as "close nothing".
    connectionSlots::key victim = nullptr;
    try {
        (void)guard->m_slots.makeRoom(now_ms, victim);
    } catch (...) {
    }
    return victim;
}

int listener_guard_full(const listener_guard* guard) { return guard->m_slots.full() ? 1 : 0; }

void listener_guard_add(listener_guard* guard, const void* key, long long now_ms) {
    try {
        guard->m_slots.add(key, now_ms);
    } catch (...) {
    }
}

void listener_guard_complete(listener_guard* guard, const void* key) { guard->m_slots.complete(key); }

void listener_guard_idle(listener_guard* guard, const void* key, long long now_ms) {
    guard->m_slots.idle(key, now_ms);
}

void listener_guard_remove(listener_guard* guard, const void* key) { guard->m_slots.remove(key); }

void listener_guard_sweep(listener_guard* guard, long long now_ms, void (*close_one)(const void* key, void* arg),
                          void* arg) {
    try {
        // sweep has returned before the first close_one call. arg is handed through untouched.
        for (connectionSlots::key k : guard->m_slots.sweep(now_ms)) close_one(k, arg);
    } catch (...) {
    }
}

long long listener_guard_next_wake_ms(const listener_guard* guard) { return guard->m_slots.nextWakeMs(); }

int listener_guard_admit(listener_guard* guard, const char* address, long long now_ms, long long* retry_at_ms) {
    try {
        // std::int64_t and long long may be different types, so a local takes the value.
        // *retry_at_ms is written only on refusal and may be null.
        std::int64_t retry = 0;
        // A null address is paced as the empty text, so all requests without an address count as
        // one peer.
        if (guard->m_pacing.admit(address ? address : "", now_ms, retry)) return 1;
        if (retry_at_ms) *retry_at_ms = retry;
        return 0;
    } catch (...) {
        // When pacing itself fails, the request goes on rather than being turned away.
        return 1;
    }
}
