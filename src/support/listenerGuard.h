#ifndef VT_SUPPORT_LISTENERGUARD_H
#define VT_SUPPORT_LISTENERGUARD_H
/* The accept back-off, the slot rule and the request pacing of a listener
 * (acceptBackoff.h, connectionSlots.h and requestPacing.h) for listeners
 * written in C, so that both kinds of server follow one rule. Keys are the caller's connection records; times
 * are CLOCK_MONOTONIC milliseconds. One owner thread. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct listener_guard listener_guard;

/* tag is the bracketed log tag, a literal ("[WEBSERVER]"); the texts are
 * copied. capacity 0: no limit. Null when out of memory. */
listener_guard *listener_guard_create(const char *tag, const char *listener_name, const char *waited_for,
                                      size_t capacity, int head_limit_ms);
void listener_guard_destroy(listener_guard *guard);
void listener_guard_rename(listener_guard *guard, const char *listener_name);

/* accept */
int listener_guard_accept_transient(int error);
int listener_guard_accept_paused(const listener_guard *guard, long long now_ms);
long long listener_guard_accept_resume_ms(const listener_guard *guard);
void listener_guard_accept_failed(listener_guard *guard, int error, long long now_ms);
void listener_guard_accept_succeeded(listener_guard *guard);

/* slots: make_room gives the key to close for a new connection, or null;
 * full says that every slot holds a complete connection. */
const void *listener_guard_make_room(listener_guard *guard, long long now_ms);
int listener_guard_full(const listener_guard *guard);
void listener_guard_add(listener_guard *guard, const void *key, long long now_ms);
void listener_guard_complete(listener_guard *guard, const void *key);
/* It waits but owes nothing (lingering after its reply): see connectionSlots::idle. */
void listener_guard_idle(listener_guard *guard, const void *key, long long now_ms);
void listener_guard_remove(listener_guard *guard, const void *key);
/* A request of the address begins (its first bytes came): 1 when it may
 * go on, else 0 with *retry_at_ms when it may (see requestPacing.h). */
int listener_guard_admit(listener_guard *guard, const char *address, long long now_ms, long long *retry_at_ms);
/* Calls close_one for every key past its deadline (already forgotten). */
void listener_guard_sweep(listener_guard *guard, long long now_ms, void (*close_one)(const void *key, void *arg),
                          void *arg);
/* The next deadline or warning; 0 when nothing waits. */
long long listener_guard_next_wake_ms(const listener_guard *guard);

#ifdef __cplusplus
}
#endif

#endif
