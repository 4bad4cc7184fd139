/* accept4() */
#define _GNU_SOURCE

#include "support/web/tinyhub_private.h"

#include <errno.h>
#include <limits.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Ends with its own CRLF because it is pasted between other header lines of the 401 and 404 rows. */
#define TINYHUB_AUTHENTICATE "WWW-authenticate: basic realm=\"Tinyhub\"\r\n"

/* Rows 0 and 1 must stay 200 and 206: tinyhub_create points status_200 and status_206 at them by
   index. Those two carry no fixed header or body; the other rows hold a complete header, blank
   line included, and an HTML body. */
static tinyhub_status_reply tinyhub_status_rows[] = {
    {200, NULL, NULL, 0},
    {206, NULL, NULL, 0},
    {304, "HTTP/1.0 304 Not Modified\r\n\r\n",
     "<HTML><HEAD><title>Resource Not Modified</title></HEAD><BODY>Resource Not Modified (Tinyhub)</BODY></HTML>", 0},
    {400, "HTTP/1.0 400 Bad Request\r\n\r\n",
     "<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>", 0},
    {401, "HTTP/1.0 401 Unauthorized\r\nServer: Tinyhub\r\n" TINYHUB_AUTHENTICATE "Content-type: text/html\r\n\r\n",
     "<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>", 0},
    {404, "HTTP/1.0 404 Not Found: Tinyhub\r\n" TINYHUB_AUTHENTICATE "Content-type: text/html\r\n\r\n",
     "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>", 0},
    {412, "HTTP/1.0 412 Precondition Failed\r\n\r\n",
     "<HTML><HEAD><title>Request Precondition Failed</title></HEAD><BODY>Request Precondtion Failed (Tinyhub)</BODY>"
     "</HTML>",
     0},
    {416, "HTTP/1.0 416 Requested Range Not Satisfiable\r\n\r\n",
     "<HTML><HEAD><title>Not Satisfiable</title></HEAD><BODY>Request Range Not Satisfiable (Tinyhub)</BODY></HTML>", 0},
    {503, "HTTP/1.0 503 Service Unavailable\r\n\r\n",
     "<HTML><HEAD><title>Requested Service Unavailable</title></HEAD><BODY>Service Unavailable (Tinyhub)</BODY></HTML>",
     0},
};

enum { TINYHUB_STATUS_ROWS = (int)(sizeof tinyhub_status_rows / sizeof tinyhub_status_rows[0]) };

/* Reads the monotonic clock, so setting the wall clock neither expires nor prolongs a time-out.
   The fraction is cut off: 12 s and 345678901 ns give 12345. */
long long tinyhub_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

int tinyhub_atoi(const char *text)
{
    /* Parsing in long long leaves room to clamp instead of wrapping: "3000000000" gives INT_MAX.
       Text after the digits is ignored, so "12px" gives 12, and text without a leading number
       gives 0. */
    long long v = strtoll(text, NULL, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

static void tinyhub_wake(int fd)
{
    /* An eventfd adds up what is written to it, so several wakes before the reader drains it merge
       into one. A negative descriptor is skipped. */
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        /* a full counter already wakes the reader */
    }
}

static void tinyhub_drain(int fd)
{
    /* One read takes the whole count and resets it to zero, however many wakes were written. The
       descriptor is non-blocking, so an empty counter returns an error at once. */
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) {
        /* nothing pending */
    }
}

/* The process signals go to the signal thread alone, and a send to a client
 * that has gone away must fail with EPIPE instead of ending the process. */
static void tinyhub_block_signals(void)
{
    static const int blocked[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    sigset_t set;
    size_t i;
    sigemptyset(&set);
    for (i = 0; i < sizeof blocked / sizeof blocked[0]; ++i)
        sigaddset(&set, blocked[i]);
    /* This changes the mask of the calling thread alone, which is why the serve and the throttle
       thread each call it before their loops. */
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

/* --- registry --- */

tinyhub_resource *tinyhub_find_resource_locked(tinyhub_server *server, const char *name)
{
    /* The caller must hold server->mutex, and go on holding it for as long as it uses the record.
       Names must match exactly, case included. */
    tinyhub_resource *r;
    for (r = server->resources; r != NULL; r = r->next)
        if (strcmp(r->name, name) == 0)
            return r;
    return NULL;
}

static void tinyhub_copy(char *field, size_t size, const char *text)
{
    if (text == NULL)
        text = "";
    /* Longer text is cut without notice to size - 1 characters: a field of 8 keeps "abcdefg" of
       "abcdefghij". strncpy writes no terminator in that case, so the last byte is set separately. */
    strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

static tinyhub_resource *tinyhub_new_resource(int kind, const char *name, const char *content_type)
{
    /* Zeroed memory matters here: callbacks that are not set stay NULL, the counters and the rate
       start at 0, and next already ends the list when the record is appended. */
    tinyhub_resource *r = calloc(1, sizeof *r);
    if (r == NULL)
        return NULL;
    r->kind = kind;
    tinyhub_copy(r->name, sizeof r->name, name);
    tinyhub_copy(r->content_type, sizeof r->content_type, content_type);
    return r;
}

/* Appends r unless its name is taken; frees it and gives -1 otherwise. */
static int tinyhub_register(tinyhub_server *server, tinyhub_resource *r)
{
    tinyhub_resource **tail;
    /* Takes the NULL of a failed allocation, so the add functions can pass their record on without
       an error path of their own. */
    if (r == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    /* The search and the append share one lock, so two threads cannot both add the same name. It
       compares the stored, possibly shortened name: two long names that differ only past the cut
       count as duplicates. */
    if (tinyhub_find_resource_locked(server, r->name) != NULL) {
        pthread_mutex_unlock(&server->mutex);
        free(r);
        return -1;
    }
    /* Walks the addresses of the links rather than the records, so an empty list needs no special
       case: tail then points at server->resources itself. */
    for (tail = &server->resources; *tail != NULL; tail = &(*tail)->next) {
    }
    *tail = r;
    pthread_mutex_unlock(&server->mutex);
    return 1;
}

int tinyhub_add_callback(tinyhub_server *server, const char *name, const char *content_type, void *user_data,
                         tinyhub_body_callback callback)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    r = tinyhub_new_resource(TINYHUB_CALLBACK, name, content_type);
    if (r != NULL) {
        /* Filled in before registration, because the serve thread may use the record as soon as it
           is linked and the mutex is free. */
        r->user_data = user_data;
        r->body_callback = callback;
    }
    return tinyhub_register(server, r);
}

int tinyhub_add_peer_callback(tinyhub_server *server, const char *name, const char *content_type, void *user_data,
                              tinyhub_peer_callback callback)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    /* Shares its kind with tinyhub_add_callback; the two differ only in which of the callback
       fields is set, the other staying NULL. */
    r = tinyhub_new_resource(TINYHUB_CALLBACK, name, content_type);
    if (r != NULL) {
        r->user_data = user_data;
        r->peer_callback = callback;
    }
    return tinyhub_register(server, r);
}

int tinyhub_add_memory(tinyhub_server *server, const char *name, const char *content_type, const char *data,
                       int size)
{
    tinyhub_resource *r;
    /* NULL data is accepted only together with size 0, which registers an empty body. */
    if (server == NULL || name == NULL || size < 0 || (data == NULL && size > 0))
        return -1;
    r = tinyhub_new_resource(TINYHUB_MEMORY, name, content_type);
    if (r != NULL) {
        /* Only the pointer is kept. The caller's bytes must stay valid and in place until the
           resource is removed or the server destroyed. */
        r->data = data;
        r->data_size = size;
    }
    return tinyhub_register(server, r);
}

int tinyhub_add_file(tinyhub_server *server, const char *name, const char *content_type, const char *path)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    r = tinyhub_new_resource(TINYHUB_FILE, name, content_type);
    /* The path is copied, so the caller may release its string. The file is not opened here, so a
       missing one does not make this call fail. */
    if (r != NULL)
        tinyhub_copy(r->file_path, sizeof r->file_path, path);
    return tinyhub_register(server, r);
}

int tinyhub_add_raw_callback(tinyhub_server *server, const char *name, void *user_data,
                             tinyhub_reply_callback callback)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    r = tinyhub_new_resource(TINYHUB_RAW_CALLBACK, name, NULL);
    if (r != NULL) {
        r->user_data = user_data;
        r->reply_callback = callback;
    }
    return tinyhub_register(server, r);
}

int tinyhub_set_default_handler(tinyhub_server *server, void *user_data, tinyhub_reply_callback callback)
{
    tinyhub_resource *r;
    if (server == NULL)
        return -1;
    /* Built before the lock is taken, so a failed allocation leaves the previous handler in
       service. The handler hangs on its own pointer, not in the resource list, so its empty name
       clashes with nothing. */
    r = tinyhub_new_resource(TINYHUB_DEFAULT_HANDLER, "", NULL);
    if (r == NULL)
        return -1;
    r->user_data = user_data;
    r->reply_callback = callback;
    pthread_mutex_lock(&server->mutex);
    /* The old record is freed under the same lock that installs the new one, so nobody holding the
       mutex sees a freed handler. On the first call it is NULL, which free ignores. */
    free(server->default_handler);
    server->default_handler = r;
    pthread_mutex_unlock(&server->mutex);
    return 1;
}

int tinyhub_remove_default_handler(tinyhub_server *server)
{
    if (server == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    /* Removing a handler that was never set also succeeds, as free accepts NULL. */
    free(server->default_handler);
    server->default_handler = NULL;
    pthread_mutex_unlock(&server->mutex);
    return 1;
}

int tinyhub_remove_resource(tinyhub_server *server, const char *name)
{
    tinyhub_resource **link;
    tinyhub_connection *c;
    if (server == NULL || name == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    /* Stops with link at the pointer that leads to the record, be it the list head or a next
       field, so unlinking is one assignment in both cases. */
    for (link = &server->resources; *link != NULL && strcmp((*link)->name, name) != 0; link = &(*link)->next) {
    }
    if (*link == NULL) {
        pthread_mutex_unlock(&server->mutex);
        return -1;
    }
    /* Connections still sending it are ended here, so that neither the
     * record nor the caller's data is touched after this returns. */
    for (c = server->connections; c != NULL; c = c->next) {
        if (c->resource != *link)
            continue;
        /* The pointer is cleared because the record is freed below, while the connection lives on
           until the serve thread's next walk. The throttle tick skips connections without a
           resource. */
        c->resource = NULL;
        /* An unowned body may be the caller's memory and is forgotten here. An owned one keeps its
           pointer, since tinyhub_free_connection still has to free it. */
        if (!c->body_owned)
            c->body = NULL;
        c->state = TINYHUB_CLOSING;
    }
    {
        tinyhub_resource *gone = *link;
        *link = gone->next;
        free(gone);
    }
    pthread_mutex_unlock(&server->mutex);
    /* Only the serve thread frees connections. The wake makes it collect those just marked now
       instead of when its wait runs out. */
    tinyhub_wake(server->serve_wake);
    return 1;
}

tinyhub_resource *tinyhub_find_resource(tinyhub_server *server, const char *name)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return NULL;
    pthread_mutex_lock(&server->mutex);
    /* The lock covers the search only. The returned pointer is good until the resource is removed
       or the server destroyed, so the caller must rule out both while using it. */
    r = tinyhub_find_resource_locked(server, name);
    pthread_mutex_unlock(&server->mutex);
    return r;
}

/* Runs set(r, value) on the named resource under the mutex. */
static int tinyhub_with_resource(tinyhub_server *server, const char *name, void (*set)(tinyhub_server *,
                                 tinyhub_resource *, long long, int), long long value, int flag)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    r = tinyhub_find_resource_locked(server, name);
    /* The setter runs with the mutex held and so must not lock it again. After the unlock r is
       only compared with NULL, never followed. */
    if (r != NULL)
        set(server, r, value, flag);
    pthread_mutex_unlock(&server->mutex);
    return r != NULL ? 1 : -1;
}

static void tinyhub_store_last_modified(tinyhub_server *server, tinyhub_resource *r, long long when, int unused)
{
    (void)server;
    (void)unused;
    r->last_modified = (time_t)when;
}

static void tinyhub_store_rate(tinyhub_server *server, tinyhub_resource *r, long long rate, int boost)
{
    /* A rate of 0 means not paced, and negative rates become that. With a maximum of 1000 a rate
       of 5000 is stored as 1000; a maximum of 0 sets no limit. The value stays a long long until
       it is known to fit. */
    if (rate < 0)
        rate = 0;
    if (server->max_resource_rate != 0 && rate > server->max_resource_rate)
        rate = server->max_resource_rate;
    r->rate = (int)rate;
    r->boost = boost != 0;
}

int tinyhub_set_last_modified(tinyhub_server *server, const char *name, time_t when)
{
    return tinyhub_with_resource(server, name, tinyhub_store_last_modified, (long long)when, 0);
}

int tinyhub_set_resource_rate(tinyhub_server *server, const char *name, int rate, int boost)
{
    return tinyhub_with_resource(server, name, tinyhub_store_rate, rate, boost);
}

int tinyhub_set_max_resource_rate(tinyhub_server *server, int rate)
{
    if (server == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    /* Applies to rates set from now on: tinyhub_store_rate reads it when a rate is stored, and
       rates already stored are not lowered. */
    server->max_resource_rate = rate < 0 ? 0 : rate;
    pthread_mutex_unlock(&server->mutex);
    return 1;
}

int tinyhub_set_total_bandwidth(tinyhub_server *server, int rate)
{
    if (server == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    server->total_bandwidth = rate < 0 ? 0 : rate;
    pthread_mutex_unlock(&server->mutex);
    /* The throttle thread may be in the middle of a tick; waking it applies the new total without
       waiting for that tick to end. */
    tinyhub_wake(server->throttle_wake);
    return 1;
}

int tinyhub_set_throttle_ticks(tinyhub_server *server, int ticks)
{
    /* above 1000 a tick would last 0 ms */
    if (server == NULL || ticks <= 0 || ticks > 1000)
        return -1;
    /* Atomic because the throttle thread reads it without the mutex. It divides 1000 by this
       value, so the range check above also keeps zero out. */
    atomic_store(&server->throttle_ticks, ticks);
    tinyhub_wake(server->throttle_wake);
    return 1;
}

int tinyhub_get_resource_stats(tinyhub_server *server, const char *name, int *hits, int *completed)
{
    tinyhub_resource *r;
    if (server == NULL || name == NULL)
        return -1;
    pthread_mutex_lock(&server->mutex);
    r = tinyhub_find_resource_locked(server, name);
    if (r != NULL) {
        /* Both counters are read under one lock, so they belong to the same moment. Either pointer
           may be NULL when the caller does not want that value. */
        if (hits != NULL)
            *hits = r->hits;
        if (completed != NULL)
            *completed = r->completed;
    }
    pthread_mutex_unlock(&server->mutex);
    return r != NULL ? 1 : -1;
}

tinyhub_status_reply *tinyhub_get_status_table(tinyhub_server *server, int *count)
{
    if (server == NULL)
        return NULL;
    if (count != NULL)
        *count = server->status_count;
    /* Hands out the table itself, not a copy. The rows are static and shared by every server in
       the process, so the caller must not free them. */
    return server->status_table;
}

int tinyhub_get_port(tinyhub_server *server)
{
    /* For a server created with port 0 this is the port the system picked, which tinyhub_create
       looked up. */
    return server == NULL ? -1 : server->port;
}

/* --- serve thread --- */

static void tinyhub_free_connection(tinyhub_connection *c)
{
    tinyhub_close_connection(c);
    /* Only an owned body belongs to the connection; any other pointer is left to its owner. */
    if (c->body_owned)
        free((void *)c->body);
    free(c);
}

static void tinyhub_accept_one(tinyhub_server *server, long long now)
{
    int one = 1;
    tinyhub_connection *c, **tail;
    tinyhub_connection *victim;
    struct sockaddr_in peer;
    socklen_t peer_length;
    int fd;
    /* Runs with the mutex held and takes at most one client per pass. Further clients stay queued,
       keep the listening socket readable and so end the next wait at once. */
    if (listener_guard_accept_paused(server->guard, now))
        return;
    peer_length = sizeof peer;
    fd = accept4(server->listen_socket, (struct sockaddr *)&peer, &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        /* out of descriptors the listening socket stays readable: without
         * the pause the serve loop would spin */
        if (!listener_guard_accept_transient(error))
            listener_guard_accept_failed(server->guard, error, now);
        return;
    }
    listener_guard_accept_succeeded(server->guard);
    /* the walk that follows frees it */
    victim = (tinyhub_connection *)listener_guard_make_room(server->guard, now);
    if (victim != NULL) {
        /* The victim is only marked, so the count may exceed the limit by one until the walk of
           the same pass frees it. Without a victim a full server closes the new client unanswered. */
        victim->state = TINYHUB_CLOSING;
    } else if (server->open_connections >= server->connection_limit) {
        sock_close(fd);
        return;
    }
    c = calloc(1, sizeof *c);
    if (c == NULL) {
        sock_close(fd);
        return;
    }
    /* One thread serves all clients while holding the mutex, so a read or write that blocked on a
       slow client would stall everybody. */
    sock_set_nonblocking(fd, 1);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    c->socket = fd;
    c->state = TINYHUB_READING;
    c->range_start = 0;
    c->range_end = -1;
    c->last_active_ms = tinyhub_now_ms();
    /* The address text is filled only for a complete IPv4 address. Otherwise it stays the empty
       string that calloc left. */
    if (peer_length >= sizeof peer && peer.sin_family == AF_INET &&
        inet_ntop(AF_INET, &peer.sin_addr, c->peer, sizeof c->peer) == NULL)
        c->peer[0] = '\0';
    for (tail = &server->connections; *tail != NULL; tail = &(*tail)->next) {
    }
    *tail = c;
    ++server->open_connections;
    listener_guard_add(server->guard, c, now);
}

static void tinyhub_close_overdue(const void *key, void *arg)
{
    (void)arg;
    ((tinyhub_connection *)key)->state = TINYHUB_CLOSING;
}

/* One visit: every step whose state the connection is in, in order. */
static void tinyhub_step(tinyhub_server *server, tinyhub_connection *c, long long now)
{
    if (c->socket < 0) {
        c->state = TINYHUB_CLOSING;
        return;
    }
    /* Tested before any step, so a connection that has been silent for the full limit is dropped
       even if data has just arrived. */
    if (now - c->last_active_ms >= TINYHUB_IDLE_TIMEOUT_MS) {
        c->state = TINYHUB_CLOSING;
        return;
    }
    /* These are separate tests and not a switch: a step may move the state on, and the next test
       then picks it up. A short request can thus go from reading to lingering in one visit. A move
       back to an earlier state waits for the next pass. */
    if (c->state == TINYHUB_READING)
        tinyhub_read_request(server, c);
    if (c->state == TINYHUB_DISPATCHING)
        tinyhub_dispatch(server, c);
    if (c->state == TINYHUB_SENDING_HEADER)
        tinyhub_send_header(server, c);
    if (c->state == TINYHUB_SENDING_BODY)
        tinyhub_send_body(server, c);
    if (c->state == TINYHUB_SENDING_FILE)
        tinyhub_send_file(server, c);
    if (c->state == TINYHUB_LINGERING)
        tinyhub_linger(c, now);
}

/* What the connection waits for; 0 when it waits for the throttle alone. */
static int tinyhub_wanted(tinyhub_server *server, tinyhub_connection *c)
{
    switch (c->state) {
    case TINYHUB_READING:
        /* waiting for its turn, not for the client */
        return c->deferred_until_ms > 0 ? 0 : SOCK_WAIT_READ;
    case TINYHUB_LINGERING:
        return SOCK_WAIT_READ;
    case TINYHUB_SENDING_HEADER:
    case TINYHUB_SENDING_FILE:
        return SOCK_WAIT_WRITE;
    case TINYHUB_SENDING_BODY:
        /* The client could take more, but the allowance is used up. Waiting for writability would
           return at once and spin, so only the throttle's wake brings this connection back. */
        if (tinyhub_body_paced(server, c) && c->body_sent >= c->allowed)
            return 0;
        return SOCK_WAIT_WRITE;
    default:
        return 0;
    }
}

static int tinyhub_reserve_wait(tinyhub_server *server, size_t count)
{
    sock_wait_entry *grown;
    if (count <= server->wait_capacity)
        return 1;
    /* The result goes into a separate pointer because a failed realloc leaves the old array
       allocated; array and capacity then still match. */
    grown = realloc(server->wait_entries, count * sizeof *grown);
    if (grown == NULL)
        return -1;
    server->wait_entries = grown;
    server->wait_capacity = count;
    return 1;
}

/* One pass: accept, walk, then build the wait list and its time-out. */
static size_t tinyhub_pass(tinyhub_server *server, long long *timeout_us)
{
    tinyhub_connection **link;
    long long now = tinyhub_now_ms(), deadline = -1;
    size_t n = 0;

    pthread_mutex_lock(&server->mutex);
    /* The order counts: the sweep and the accept only mark connections as closing, and the walk
       below frees them in this same pass. A client accepted here also gets its first step at once. */
    listener_guard_sweep(server->guard, now, tinyhub_close_overdue, NULL);
    tinyhub_accept_one(server, now);
    link = &server->connections;
    while (*link != NULL && !atomic_load(&server->stop)) {
        /* After a removal link stays where it is, as it already leads to the next connection. It
           advances only past a connection that is kept. */
        tinyhub_connection *c = *link;
        if (c->state != TINYHUB_CLOSING)
            tinyhub_step(server, c, now);
        if (c->state == TINYHUB_CLOSING) {
            *link = c->next;
            /* The guard knows the connection by its address, so it must forget it before the
               memory is freed. */
            listener_guard_remove(server->guard, c);
            tinyhub_free_connection(c);
            --server->open_connections;
            continue;
        }
        /* a request in hand keeps its place; a lingering one owes nothing */
        if (c->state == TINYHUB_LINGERING) {
            /* linger_noted limits this to one report, made with the time of the pass that first
               finds the connection lingering. */
            if (!c->linger_noted)
                listener_guard_idle(server->guard, c, now);
            c->linger_noted = 1;
        } else if (c->state != TINYHUB_READING) {
            listener_guard_complete(server->guard, c);
        }
        link = &c->next;
    }

    *timeout_us = -1;
    /* Two more than the connections, for the wake descriptor and the listening socket: 3
       connections need at most 5 entries. */
    if (tinyhub_reserve_wait(server, (size_t)server->open_connections + 2) < 0) {
        /* no room for the list: look again soon */
        pthread_mutex_unlock(&server->mutex);
        *timeout_us = 10000;
        return 0;
    }
    /* The wake descriptor must be entry 0, since tinyhub_serve looks there to decide whether to
       drain it. */
    server->wait_entries[n].fd = server->serve_wake;
    server->wait_entries[n++].want = SOCK_WAIT_READ;
    if (listener_guard_accept_paused(server->guard, now)) {
        /* While accepting is paused the listening socket is left out, or its pending client would
           end every wait at once. The end of the pause limits the wait instead. */
        deadline = listener_guard_accept_resume_ms(server->guard);
    } else {
        server->wait_entries[n].fd = server->listen_socket;
        server->wait_entries[n++].want = SOCK_WAIT_READ;
    }
    {
        long long wake = listener_guard_next_wake_ms(server->guard);
        if (wake > 0 && (deadline < 0 || wake < deadline))
            deadline = wake;
    }
    for (link = &server->connections; *link != NULL; link = &(*link)->next) {
        tinyhub_connection *c = *link;
        int want = tinyhub_wanted(server, c);
        if (want == 0) {
            /* held back by the throttle or its turn, not by the client */
            c->last_active_ms = now;
        } else {
            server->wait_entries[n].fd = c->socket;
            server->wait_entries[n++].want = want;
        }
        /* From here on deadline is set, so the two tests below can compare with it without
           checking for -1. */
        if (deadline < 0 || c->last_active_ms + TINYHUB_IDLE_TIMEOUT_MS < deadline)
            deadline = c->last_active_ms + TINYHUB_IDLE_TIMEOUT_MS;
        if (c->state == TINYHUB_LINGERING && c->linger_until_ms < deadline)
            deadline = c->linger_until_ms;
        if (c->state == TINYHUB_READING && c->deferred_until_ms > 0 && c->deferred_until_ms < deadline)
            deadline = c->deferred_until_ms;
    }
    pthread_mutex_unlock(&server->mutex);
    /* Milliseconds become microseconds: a deadline of 1500 at time 1200 gives 300000. One that has
       passed gives 0, a mere look, because a negative value would mean no limit. */
    if (deadline >= 0)
        *timeout_us = deadline > now ? (deadline - now) * 1000LL : 0;
    return n;
}

static void *tinyhub_serve(void *arg)
{
    tinyhub_server *server = arg;
    tinyhub_block_signals();
    /* Each pass tries to accept, whether or not a client is waiting. On a blocking socket that
       would hang with the mutex held. */
    sock_set_nonblocking(server->listen_socket, 1);

    while (!atomic_load(&server->stop)) {
        long long timeout_us;
        size_t n = tinyhub_pass(server, &timeout_us);
        /* A stop ends the walk in tinyhub_pass early, so this second test avoids one more wait
           before the thread leaves. */
        if (atomic_load(&server->stop))
            break;
        /* The entries are read after the unlock, which works because this thread alone builds and
           grows the array. With n at 0 the call just sleeps and returns 0, so entry 0 is not
           looked at. */
        if (sock_wait(server->wait_entries, n, timeout_us) > 0 && (server->wait_entries[0].ready & SOCK_WAIT_READ))
            tinyhub_drain(server->serve_wake);
    }

    /* The throttle thread may still be running a tick, so the lists are taken apart under the
       mutex. Connections go before resources because they point at them. */
    pthread_mutex_lock(&server->mutex);
    sock_close(server->listen_socket);
    server->listen_socket = -1;
    while (server->connections != NULL) {
        tinyhub_connection *c = server->connections;
        server->connections = c->next;
        tinyhub_free_connection(c);
    }
    server->open_connections = 0;
    while (server->resources != NULL) {
        tinyhub_resource *r = server->resources;
        server->resources = r->next;
        free(r);
    }
    free(server->default_handler);
    server->default_handler = NULL;
    pthread_mutex_unlock(&server->mutex);
    atomic_store(&server->done, 1);
    return NULL;
}

/* --- throttle thread --- */

/* One tick: each paced connection's allowed position from the time passed. */
static int tinyhub_tick(tinyhub_server *server, double dt)
{
    tinyhub_connection *c;
    long long remaining;
    int paced = 0;

    pthread_mutex_lock(&server->mutex);
    remaining = server->total_bandwidth;
    /* without a total nothing is paced */
    if (server->total_bandwidth > 0) {
        for (c = server->connections; c != NULL; c = c->next) {
            tinyhub_resource *r = c->resource;
            long long rate, bits, carry, allowed, end;
            /* A connection without a resource, or whose resource has rate 0, is not paced and does
               not count against the total. */
            if (r == NULL || r->rate == 0)
                continue;
            rate = r->rate;
            /* The connection's own bit rate can only lower the resource's rate, never raise it. */
            if (c->bit_rate > 0 && c->bit_rate < rate)
                rate = c->bit_rate;
            /* Rates are in bits and positions in bytes, hence the division by 8. At 128000 bits
               per second and a prebuffer time of 2, the rate is four times as high until 32000
               bytes past start are allowed. */
            if (r->boost && (long long)c->allowed < (long long)c->start + rate * c->prebuffer_time / 8)
                rate *= 4;
            bits = (long long)((double)rate * dt);
            /* Bits short of a whole byte are carried over, or slow rates would lose them at every
               tick. Rate 100 over 0.333 s gives 33 bits: 4 bytes and 1 bit over. With 7 bits
               carried from before, that makes a fifth byte. */
            carry = bits % 8 + c->bit_carry;
            c->bit_carry = (unsigned char)(carry % 8);
            /* Counted from what was really sent, not from the last allowance, so a client that
               stalls does not save up a burst. The two limits below keep the position from moving
               back or passing the end of the body. */
            allowed = (long long)c->body_sent + bits / 8 + carry / 8;
            end = (long long)c->start + c->body_length;
            if (allowed < c->allowed)
                allowed = c->allowed;
            if (allowed > end)
                allowed = end;
            c->allowed = (int)allowed;
            remaining -= rate;
            paced = 1;
        }
    }
    /* Many paced connections can push the sum far below zero, so it is limited before it is
       narrowed to int. */
    if (remaining < INT_MIN)
        remaining = INT_MIN;
    server->remaining_bandwidth = server->total_bandwidth > 0 ? (int)remaining : 0;
    pthread_mutex_unlock(&server->mutex);
    return paced;
}

static void *tinyhub_throttle(void *arg)
{
    tinyhub_server *server = arg;
    long long last;
    tinyhub_block_signals();
    last = tinyhub_now_ms();
    while (!atomic_load(&server->stop)) {
        sock_wait_entry wake = {server->throttle_wake, SOCK_WAIT_READ, 0};
        /* The default of 3 ticks gives 333 ms. The setter's range of 1 to 1000 keeps this division
           valid and the result at least 1 ms. */
        long long tick_ms = 1000 / atomic_load(&server->throttle_ticks);
        long long now;
        /* the wake also comes for a new tick length or total, which start a
         * new tick at once */
        if (sock_wait(&wake, 1, tick_ms * 1000LL) > 0)
            tinyhub_drain(server->throttle_wake);
        if (atomic_load(&server->stop))
            break;
        now = tinyhub_now_ms();
        /* The time really passed is used, so a tick cut short by a wake grants proportionally
           less. The serve thread is woken only if something was paced, as connections out of
           allowance are not in its wait list. */
        if (tinyhub_tick(server, (double)(now - last) / 1000.0))
            tinyhub_wake(server->serve_wake);
        last = now;
    }
    return NULL;
}

/* --- life --- */

static void tinyhub_free_server(tinyhub_server *server)
{
    /* Expects both threads to be gone or never started. The listening socket and the mutex are
       left to the callers, because how far they were set up differs between the paths that lead
       here. */
    if (server->serve_wake >= 0)
        close(server->serve_wake);
    if (server->throttle_wake >= 0)
        close(server->throttle_wake);
    listener_guard_destroy(server->guard);
    free(server->wait_entries);
    free(server);
}

tinyhub_server *tinyhub_create(int port, int max_connections, const char *user, const char *password,
                               int reply_buffer_size)
{
    tinyhub_server *server;
    if (user == NULL)
        user = "";
    if (password == NULL)
        password = "";
    /* 253 characters plus the colon and the terminator exactly fill the 255 bytes of credentials
       below. */
    if (strlen(user) + strlen(password) > 253)
        return NULL;

    server = calloc(1, sizeof *server);
    if (server == NULL)
        return NULL;
    /* calloc left these at 0, which is a valid descriptor; -1 marks them as not open, so an early
       tinyhub_free_server closes nothing foreign. */
    server->listen_socket = -1;
    server->serve_wake = -1;
    server->throttle_wake = -1;
    server->port = (unsigned short)port;
    server->connection_limit = max_connections;
    server->reply_buffer_size = reply_buffer_size;
    atomic_init(&server->stop, 0);
    atomic_init(&server->done, 0);
    atomic_init(&server->throttle_ticks, 3);
    server->status_table = tinyhub_status_rows;
    server->status_count = TINYHUB_STATUS_ROWS;
    server->status_200 = &tinyhub_status_rows[0];
    server->status_206 = &tinyhub_status_rows[1];

    /* Authentication is switched on only when both user and password are non-empty; either one
       alone leaves it off. */
    if (user[0] != '\0' && password[0] != '\0') {
        char credentials[255];
        snprintf(credentials, sizeof credentials, "%s:%s", user, password);
        tinyhub_base64(credentials, server->basic_token);
        server->authentication_required = 1;
    }

    server->listen_socket = sock_listen(port, 16);
    if (server->listen_socket < 0) {
        tinyhub_free_server(server);
        return NULL;
    }
    if (port == 0) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        /* Port 0 lets the system choose, so the real number is read back. This comes before the
           guard is created, as its name contains the port. */
        if (getsockname(server->listen_socket, (struct sockaddr *)&addr, &len) == 0)
            server->port = ntohs(addr.sin_port);
    }
    {
        char name[64];
        snprintf(name, sizeof name, "web server port %u", (unsigned)server->port);
        server->guard = listener_guard_create("[WEBSERVER]", name, "request",
                                              max_connections > 0 ? (size_t)max_connections : 0,
                                              TINYHUB_REQUEST_TIMEOUT_MS);
    }
    /* Non-blocking so that a drain with nothing pending, or a wake on a full counter, returns
       instead of hanging its thread. */
    server->serve_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server->throttle_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->guard == NULL || server->serve_wake < 0 || server->throttle_wake < 0) {
        sock_close(server->listen_socket);
        tinyhub_free_server(server);
        return NULL;
    }
    /* Set up after the last check that needs no thread, so the failure paths above have no mutex
       to destroy, and before the first thread that locks it. */
    pthread_mutex_init(&server->mutex, NULL);

    if (spawn_thread(&server->serve_thread, tinyhub_serve, server) < 0) {
        /* The serve thread never ran, so the listening socket still belongs to this function. Once
           that thread runs, it closes the socket itself. */
        sock_close(server->listen_socket);
        pthread_mutex_destroy(&server->mutex);
        tinyhub_free_server(server);
        return NULL;
    }
    if (spawn_thread(&server->throttle_thread, tinyhub_throttle, server) < 0) {
        /* the serve thread closes the socket and frees the lists on its way out */
        atomic_store(&server->stop, 1);
        tinyhub_wake(server->serve_wake);
        pthread_join(server->serve_thread, NULL);
        pthread_mutex_destroy(&server->mutex);
        tinyhub_free_server(server);
        return NULL;
    }
    return server;
}

int tinyhub_destroy(tinyhub_server *server)
{
    if (server == NULL)
        return -1;
    /* The flag is set before the wakes: a thread that drained its wake first would find stop still
       0 and go back to sleep. */
    atomic_store(&server->stop, 1);
    tinyhub_wake(server->serve_wake);
    tinyhub_wake(server->throttle_wake);
    /* the join is the wait for the done flag: the serve thread sets it as
     * its last act */
    pthread_join(server->serve_thread, NULL);
    /* Both threads lock the mutex and use the server, so neither may be running when these are
       released. No other call may be using the server either. */
    pthread_join(server->throttle_thread, NULL);
    pthread_mutex_destroy(&server->mutex);
    tinyhub_free_server(server);
    return 1;
}
