#ifndef VT_SUPPORT_WEB_SOCK_H
#define VT_SUPPORT_WEB_SOCK_H
/* Plain C socket functions (IPv4 TCP) for the C web server and the server
 * connections, and the one readiness wait that every socket wait in the
 * program goes through. Results: 1 or a descriptor for success, -1 for
 * failure, unless a function says otherwise. */

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts start_routine(arg) on a new thread with default attributes and
 * stores its id in *thread. 1 on success; -1 when pthread_create fails,
 * which is reported with perror("pthread_create") and leaves *thread
 * untouched, so that the caller never joins a thread that never ran. */
int spawn_thread(pthread_t *thread, void *(*start_routine)(void *), void *arg);

/* Shuts the socket down in both directions, then closes it; the result of
 * close() (0, or -1 with errno). */
int sock_close(int fd);

/* A socket listening on every local address at port, with SO_REUSEADDR; -1
 * on failure. A failed bind is reported through printf as
 * "Bind error: <reason>\n". */
int sock_listen(int port, int backlog);

/* A socket bound to every local address and a port the system picks; -1
 * (nothing left open) on failure. */
int sock_bind_any(void);

/* Sets (on != 0) or clears O_NONBLOCK: the result of writing the flags (0,
 * or -1 with errno); -1 when they cannot be read. */
int sock_set_nonblocking(int fd, int on);

/* Readiness wait over any number of descriptors, built on poll() so that
 * descriptor numbers of 1024 and above are as safe as any other. */
enum {
    SOCK_WAIT_READ = 1,   /* readable, at end of stream, or in error */
    SOCK_WAIT_WRITE = 2,  /* writable, or in error */
    SOCK_WAIT_EXCEPT = 4, /* urgent (out-of-band) data pending */
    SOCK_WAIT_INVALID = 8 /* ready only: the descriptor is not open */
};

typedef struct sock_wait_entry {
    int fd;    /* negative: the entry is ignored */
    int want;  /* SOCK_WAIT_READ | SOCK_WAIT_WRITE | SOCK_WAIT_EXCEPT */
    int ready; /* set by sock_wait: the wanted conditions that hold */
} sock_wait_entry;

/* Waits until a wanted condition holds on one of the entries, or for
 * timeout_us microseconds (negative: no limit; 0: just look). Readiness
 * follows the rules of select(): an error or hang-up on a descriptor counts
 * as readable and an error as writable, when those were wanted. Returns the
 * number of entries with a ready condition, 0 on time-out, and -1 with errno
 * on failure: EBADF when a descriptor is not open (its entry then holds
 * SOCK_WAIT_INVALID), EINVAL for a count too large for the system. */
int sock_wait(sock_wait_entry *entries, size_t count, long long timeout_us);

#ifdef __cplusplus
}
#endif

#endif
