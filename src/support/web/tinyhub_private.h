#ifndef VT_SUPPORT_WEB_TINYHUB_PRIVATE_H
#define VT_SUPPORT_WEB_TINYHUB_PRIVATE_H
/* The server record and the steps of a connection, shared by the parts of
 * the C web server. */

#include <pthread.h>
#include <stdatomic.h>

#include "support/listenerGuard.h"
#include "support/web/sock.h"
#include "support/web/tinyhub.h"

/* A client that neither sends nor takes a byte for this long is closed, so
 * that idle clients cannot hold every place. */
#define TINYHUB_IDLE_TIMEOUT_MS 30000LL
/* From its accept to the whole request, however the client trickles it. */
#define TINYHUB_REQUEST_TIMEOUT_MS 10000
/* Every byte of a request up to its empty line, CR and LF and the rest of
 * cut lines included: 24 full lines fit, endless CRs do not. */
#define TINYHUB_HEAD_BYTES 16384
/* After its reply a connection reads what the client still sends, for this
 * long and up to this much, so that the close does not reset the reply. */
#define TINYHUB_LINGER_MS 2000LL
#define TINYHUB_LINGER_BYTES (256 * 1024)

struct tinyhub_server {
    int listen_socket; /* -1 once closed */
    unsigned short port;
    atomic_int stop;
    atomic_int done;
    int connection_limit;
    int reply_buffer_size;
    int authentication_required;
    char basic_token[1024];
    /* the lists and the fields below up to open_connections are guarded by
     * the mutex */
    tinyhub_connection *connections;
    tinyhub_resource *resources;
    tinyhub_resource *default_handler;
    pthread_mutex_t mutex;
    int max_resource_rate;
    int total_bandwidth;
    int remaining_bandwidth;
    tinyhub_status_reply *status_table;
    int status_count;
    tinyhub_status_reply *status_200;
    tinyhub_status_reply *status_206;
    atomic_int throttle_ticks;
    int open_connections;
    pthread_t serve_thread;
    pthread_t throttle_thread;
    /* eventfds that end a thread's wait: stop, or new budget from a tick */
    int serve_wake;
    int throttle_wake;
    /* the serve thread's: accept pauses and who keeps a place */
    listener_guard *guard;
    /* the serve thread's own wait list */
    sock_wait_entry *wait_entries;
    size_t wait_capacity;
};

/* Serve-thread steps, called with the mutex held. */
void tinyhub_read_request(tinyhub_server *server, tinyhub_connection *connection);
int tinyhub_parse_line(tinyhub_server *server, tinyhub_connection *connection);
void tinyhub_dispatch(tinyhub_server *server, tinyhub_connection *connection);
void tinyhub_send_status(tinyhub_server *server, tinyhub_connection *connection, int code);
void tinyhub_send_header(tinyhub_server *server, tinyhub_connection *connection);
void tinyhub_send_body(tinyhub_server *server, tinyhub_connection *connection);
void tinyhub_send_file(tinyhub_server *server, tinyhub_connection *connection);
void tinyhub_close_connection(tinyhub_connection *connection);
/* The reply is out: the client gets its end of stream and then its time to
 * close (see TINYHUB_LINGER_MS). */
void tinyhub_finish(tinyhub_connection *connection);
void tinyhub_linger(tinyhub_connection *connection, long long now_ms);
/* Whether the throttle holds this body back right now. */
int tinyhub_body_paced(const tinyhub_server *server, const tinyhub_connection *connection);

tinyhub_resource *tinyhub_find_resource_locked(tinyhub_server *server, const char *name);
long long tinyhub_now_ms(void);
/* atoi that saturates at the int range instead of overflowing. */
int tinyhub_atoi(const char *text);

#endif
