/* ppoll() and the GNU strerror_r() */
#define _GNU_SOURCE

#include "support/web/sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int spawn_thread(pthread_t *thread, void *(*start_routine)(void *), void *arg)
{
    pthread_t id;
    int rc = pthread_create(&id, NULL, start_routine, arg);
    if (rc != 0) {
        /* pthread_create returns its error instead of setting errno */
        errno = rc;
        perror("pthread_create");
        return -1;
    }
    *thread = id;
    return 1;
}

int sock_close(int fd)
{
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

int sock_listen(int port, int backlog)
{
    struct sockaddr_in addr;
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    /* htons would silently wrap a port outside 0..65535 onto another one */
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        goto bind_failed;
    }
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
        goto bind_failed;
    if (listen(fd, backlog) != 0) {
        sock_close(fd);
        return -1;
    }
    return fd;

bind_failed: {
        char buf[256];
        /* strerror() is not thread-safe; the C web server calls this from
         * whichever thread creates it */
        printf("Bind error: %s\n", strerror_r(errno, buf, sizeof buf));
        sock_close(fd);
        return -1;
    }
}

int sock_bind_any(void)
{
    struct sockaddr_in addr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int sock_set_nonblocking(int fd, int on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if (on)
        flags |= O_NONBLOCK;
    else
        flags &= ~O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags);
}

/* --- readiness wait --- */

enum { SOCK_WAIT_STACK_ENTRIES = 64, SOCK_WAIT_ALL = SOCK_WAIT_READ | SOCK_WAIT_WRITE | SOCK_WAIT_EXCEPT };

static int sock_wait_mapped(short revents, int want)
{
    int ready = 0;
    if ((want & SOCK_WAIT_READ) && (revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)))
        ready |= SOCK_WAIT_READ;
    if ((want & SOCK_WAIT_WRITE) && (revents & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR)))
        ready |= SOCK_WAIT_WRITE;
    if ((want & SOCK_WAIT_EXCEPT) && (revents & POLLPRI))
        ready |= SOCK_WAIT_EXCEPT;
    return ready;
}

/* in nanoseconds: a deadline kept in whole microseconds could end the wait
 * up to a microsecond before the time asked for */
static long long sock_wait_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int sock_wait(sock_wait_entry *entries, size_t count, long long timeout_us)
{
    struct pollfd on_stack[SOCK_WAIT_STACK_ENTRIES];
    struct pollfd *fds = on_stack;
    long long deadline = 0;
    int result = 0;
    size_t i;

    if (count > (size_t)INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (count > SOCK_WAIT_STACK_ENTRIES) {
        fds = malloc(count * sizeof *fds);
        if (fds == NULL) {
            errno = ENOMEM;
            return -1;
        }
    }
    for (i = 0; i < count; ++i) {
        int want = entries[i].want & SOCK_WAIT_ALL;
        entries[i].ready = 0;
        /* an entry that wants nothing must not wake us with POLLERR/POLLHUP */
        fds[i].fd = want ? entries[i].fd : -1;
        fds[i].events = (short)(((want & SOCK_WAIT_READ) ? POLLIN : 0) | ((want & SOCK_WAIT_WRITE) ? POLLOUT : 0) |
                                ((want & SOCK_WAIT_EXCEPT) ? POLLPRI : 0));
        fds[i].revents = 0;
    }
    if (timeout_us > 0)
        /* past about 31 years: the same as that, and no overflow */
        deadline = sock_wait_now_ns() + (timeout_us > 1000000000000000LL ? 1000000000000000LL : timeout_us) * 1000LL;

    for (;;) {
        struct timespec ts, *tsp = NULL;
        int n, invalid = 0;
        if (timeout_us >= 0) {
            long long left = timeout_us > 0 ? deadline - sock_wait_now_ns() : 0;
            if (left < 0)
                left = 0;
            ts.tv_sec = (time_t)(left / 1000000000LL);
            ts.tv_nsec = (long)(left % 1000000000LL);
            tsp = &ts;
        }
        n = ppoll(fds, (nfds_t)count, tsp, NULL);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0) {
            result = 0;
            break;
        }
        result = 0;
        for (i = 0; i < count; ++i) {
            short rev = fds[i].revents;
            if (rev == 0)
                continue;
            if (rev & POLLNVAL) {
                entries[i].ready = SOCK_WAIT_INVALID;
                invalid = 1;
                continue;
            }
            entries[i].ready = sock_wait_mapped(rev, entries[i].want);
            if (entries[i].ready)
                ++result;
            else
                /* only conditions that were not asked for (an error on an
                 * entry that wants urgent data alone): select() would go on
                 * sleeping, so stop watching it rather than spin on it */
                fds[i].fd = -1;
        }
        if (invalid) {
            errno = EBADF;
            result = -1;
            break;
        }
        if (result > 0 || timeout_us == 0 || (timeout_us > 0 && sock_wait_now_ns() >= deadline))
            break;
    }

    if (fds != on_stack) {
        int saved = errno;
        free(fds);
        errno = saved;
    }
    return result;
}
