#ifndef VT_SUPPORT_WEB_TINYHUB_H
#define VT_SUPPORT_WEB_TINYHUB_H
/* The small embedded web server: HTTP/1.0, one request per connection, a
 * serve thread that steps every connection and a throttle thread that paces
 * rated resources. Paths are served from a registry of named resources.
 * Results: 1 for success, -1 for failure (a null server, a name already
 * registered or not registered), unless a function says otherwise. Names,
 * content types and paths are copied, cut to their field sizes. */

#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tinyhub_server tinyhub_server;
typedef struct tinyhub_connection tinyhub_connection;

/* Kind-1 callback: query after the first '?' (null when none), a zero-filled
 * buffer of the reply buffer size, *length its size on entry and the body
 * length on return. Above 0 serves the body; anything else answers 404.
 * Called on the serve thread with the server's mutex held: it must not call
 * the registration functions. */
typedef int (*tinyhub_body_callback)(const char *query, char *buffer, int *length, void *user_data);

/* A kind-1 callback that also learns who asks: peer is the client's dotted
 * IPv4 address ("" when it is not known). Otherwise as above. */
typedef int (*tinyhub_peer_callback)(const char *query, const char *peer, char *buffer, int *length,
                                     void *user_data);

/* Kind-4 and default-handler callback: as above, with the connection. A
 * kind-4 callback writes the reply header as text into the connection's
 * header_buffer and the body into buffer; the default handler writes the
 * whole reply, header included, into buffer. */
typedef int (*tinyhub_reply_callback)(const char *query, char *buffer, int *length, void *user_data,
                                      tinyhub_connection *connection);

enum {
    TINYHUB_CALLBACK = 1,
    TINYHUB_MEMORY = 2,
    TINYHUB_FILE = 3,
    TINYHUB_RAW_CALLBACK = 4,
    TINYHUB_DEFAULT_HANDLER = 5
};

typedef struct tinyhub_resource {
    struct tinyhub_resource *next;
    int kind;
    int data_size;
    char name[1024];
    char content_type[512];
    char file_path[1024];
    const char *data; /* not owned */
    tinyhub_body_callback body_callback;
    tinyhub_peer_callback peer_callback; /* kind 1, in place of body_callback */
    tinyhub_reply_callback reply_callback;
    void *user_data;
    int rate;  /* bits per second; 0 = not paced */
    int boost; /* 1 = four times the rate for the prebuffer time */
    time_t last_modified;
    int hits;
    int completed;
} tinyhub_resource;

/* Connection states */
enum {
    TINYHUB_READING = 1,
    TINYHUB_DISPATCHING = 3,
    TINYHUB_SENDING_HEADER = 4,
    TINYHUB_SENDING_BODY = 5,
    TINYHUB_SENDING_FILE = 6,
    TINYHUB_CLOSING = 7,
    TINYHUB_LINGERING = 8 /* the reply is out; reading until the client closes */
};

/* Request flags */
enum {
    TINYHUB_HEAD = 2,
    TINYHUB_POST = 4,
    TINYHUB_RANGE = 8,
    TINYHUB_MODIFIED_SINCE = 16,
    TINYHUB_UNMODIFIED_SINCE = 32
};

struct tinyhub_connection {
    tinyhub_connection *next;
    int state;
    int next_state;
    int socket; /* -1 once closed */
    char line[512];
    int line_length;
    int request_seen;
    int line_count;
    FILE *file;
    const char *body; /* base of the body; positions below are offsets into it */
    int body_owned;
    int body_length;
    int body_sent;
    const char *header;
    char header_buffer[4096]; /* also the chunk buffer of file replies */
    int header_length;
    int header_sent;
    char request_path[1024];
    char authorization[512];
    tinyhub_resource *resource;
    int allowed; /* data offset up to which the throttle lets the body go */
    unsigned char bit_carry;
    int range_start; /* -2: a suffix range */
    int range_end;   /* -1: open end */
    int range_overflow; /* a range number too large for an int */
    int start;
    int prebuffer_time;
    int bit_rate;
    time_t modified_since;
    time_t unmodified_since;
    unsigned char flags;
    long long last_active_ms; /* monotonic; for the idle time-out */
    char peer[16];            /* dotted IPv4 address of the client; "" when unknown */
    char input[4096];         /* received, not yet taken into lines */
    int input_length;
    int input_position;
    int head_bytes;           /* of the request so far, every byte counted */
    long long linger_until_ms;
    int linger_bytes;
    int linger_noted;         /* the guard knows it lingers */
    int admitted;             /* the request's turn came (see listener_guard_admit) */
    long long deferred_until_ms; /* its address's turn; 0 when not waiting for it */
};

typedef struct tinyhub_status_reply {
    int code;
    const char *header;
    const char *body;
    int use_count; /* shared by every server: read it with __atomic_load_n */
} tinyhub_status_reply;

/* A server listening on every local address at port (0: the system picks
 * one, see tinyhub_get_port), or null when user and password together are
 * longer than 253 characters, the port cannot be opened, or a thread cannot
 * be started. A non-empty user and password require Basic authentication. */
tinyhub_server *tinyhub_create(int port, int max_connections, const char *user, const char *password,
                               int reply_buffer_size);
/* Stops and joins both threads and frees the server; 1. A null server: -1. */
int tinyhub_destroy(tinyhub_server *server);
/* The port listened on; -1 for a null server. */
int tinyhub_get_port(tinyhub_server *server);

int tinyhub_add_callback(tinyhub_server *server, const char *name, const char *content_type, void *user_data,
                         tinyhub_body_callback callback);
/* The data must outlive the resource. */
int tinyhub_add_peer_callback(tinyhub_server *server, const char *name, const char *content_type, void *user_data,
                              tinyhub_peer_callback callback);
int tinyhub_add_memory(tinyhub_server *server, const char *name, const char *content_type, const char *data,
                       int size);
int tinyhub_add_file(tinyhub_server *server, const char *name, const char *content_type, const char *path);
int tinyhub_add_raw_callback(tinyhub_server *server, const char *name, void *user_data,
                             tinyhub_reply_callback callback);
int tinyhub_set_default_handler(tinyhub_server *server, void *user_data, tinyhub_reply_callback callback);
int tinyhub_remove_default_handler(tinyhub_server *server);
/* Connections still sending from the resource are ended first, so that on
 * return nothing refers to it or to its data. */
int tinyhub_remove_resource(tinyhub_server *server, const char *name);
/* The record stays valid until it is removed; not for the callbacks (the
 * mutex is held around them). */
tinyhub_resource *tinyhub_find_resource(tinyhub_server *server, const char *name);
int tinyhub_set_last_modified(tinyhub_server *server, const char *name, time_t when);
int tinyhub_set_resource_rate(tinyhub_server *server, const char *name, int rate, int boost);
int tinyhub_set_max_resource_rate(tinyhub_server *server, int rate);
int tinyhub_set_total_bandwidth(tinyhub_server *server, int rate);
int tinyhub_set_throttle_ticks(tinyhub_server *server, int ticks);
int tinyhub_get_resource_stats(tinyhub_server *server, const char *name, int *hits, int *completed);
tinyhub_status_reply *tinyhub_get_status_table(tinyhub_server *server, int *count);

/* HTTP dates (RFC 1123 form): seconds since the epoch, 0 when invalid. */
time_t tinyhub_parse_date(const char *text);
/* Seconds east of UTC for a zone text; 1 for a zone it does not know. */
int tinyhub_zone_offset(const char *zone);
/* "Sun, 06 Nov 1994 08:49:37 GMT" into buffer (at least 64 bytes). */
char *tinyhub_format_date(time_t when, char *buffer, int gmt);
/* Base64 of the text into out (at least 4 * ((strlen + 2) / 3) + 1 bytes). */
char *tinyhub_base64(const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif
