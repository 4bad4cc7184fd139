/* fopen "e" (close-on-exec) and strncasecmp */
#define _GNU_SOURCE

#include "support/web/tinyhub_private.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

/* --- reading --- */

/* Receives a block when the last is used up: 0 when none came. */
static int tinyhub_fill(tinyhub_connection *c)
{
    /* The socket is read only when the block is used up, so unread bytes are not overwritten, and
       a call while some remain returns 1 without receiving. */
    while (c->input_position >= c->input_length) {
        ssize_t n = recv(c->socket, c->input, sizeof c->input, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            /* With nothing to read yet the state stays as it is and the caller can try again
               later; any other error ends the connection. */
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c->state = TINYHUB_CLOSING;
            return 0;
        }
        /* The client has closed its sending side before the request was complete, so no request
           can follow. */
        if (n == 0) {
            c->state = TINYHUB_CLOSING;
            return 0;
        }
        c->input_length = (int)n;
        c->input_position = 0;
        c->last_active_ms = tinyhub_now_ms();
    }
    return 1;
}

/* Whole blocks are received; the lines are taken from them in memory. */
static int tinyhub_next_byte(tinyhub_connection *c, char *ch)
{
    if (!tinyhub_fill(c))
        return 0;
    *ch = c->input[c->input_position++];
    return 1;
}

/* Every line the bytes received so far complete; returns when they are
 * used up, the request is complete or it is refused. */
void tinyhub_read_request(tinyhub_server *server, tinyhub_connection *c)
{
    char ch;
    if (!c->admitted) {
        /* the request's first bytes decide when it is its address's turn */
        long long now = tinyhub_now_ms(), retry = 0;
        if (c->deferred_until_ms > now || !tinyhub_fill(c))
            return;
        /* When the guard refuses, the block already received stays in c->input. After the deferral
           tinyhub_fill finds it there and the guard is asked again without a new receive. */
        if (!listener_guard_admit(server->guard, c->peer, now, &retry)) {
            c->deferred_until_ms = retry;
            return;
        }
        c->admitted = 1;
        c->deferred_until_ms = 0;
    }
    while (c->state == TINYHUB_READING && tinyhub_next_byte(c, &ch)) {
        /* Counted before the CR test below, so that bytes which are dropped instead of stored use
           up the allowance too. */
        if (++c->head_bytes > TINYHUB_HEAD_BYTES) {
            tinyhub_send_status(server, c, 400);
            return;
        }
        /* CR is dropped wherever it stands, so lines may end in CR LF or in LF alone. */
        if (ch == '\r')
            continue;
        if (ch != '\n' && c->line_length < (int)sizeof c->line - 1) {
            c->line[c->line_length++] = ch;
            continue;
        }
        /* at LF, or at a 512th character, which is dropped */
        c->line[c->line_length] = '\0';
        /* An empty line ends the request. Without a request line before it there is nothing to
           dispatch, hence the 400. */
        if (c->line_length == 0) {
            if (!c->request_seen)
                tinyhub_send_status(server, c, 400);
            else
                c->state = TINYHUB_DISPATCHING;
            return;
        }
        if (tinyhub_parse_line(server, c) < 0) {
            tinyhub_send_status(server, c, 400);
            return;
        }
        /* the request line and the header lines together number at most 24 */
        if (++c->line_count >= 25) {
            tinyhub_send_status(server, c, 400);
            return;
        }
        c->line_length = 0;
    }
}

static const char *tinyhub_skip_spaces(const char *p)
{
    while (*p == ' ')
        ++p;
    return p;
}

/* At most 10 digits into *value; the count of digits read, or -1 for more. */
static int tinyhub_range_number(const char **p, long long *value)
{
    /* Ten digits reach at most 9999999999, which a long long holds. The digit count lets the
       caller tell a missing number (0 digits) from a written "0" (1 digit), although *value is 0
       in both cases. */
    int digits = 0;
    *value = 0;
    while (**p >= '0' && **p <= '9') {
        if (++digits > 10)
            return -1;
        *value = *value * 10 + (**p - '0');
        ++*p;
    }
    return digits;
}

/* "Range:" with one range: [start]-[end], spaces allowed around each part. */
static void tinyhub_parse_range(tinyhub_connection *c, const char *text)
{
    long long start, end;
    int have_start, have_end;
    /* The unit before '=' is not examined. "bytes=0-499" gives start 0 and end 499, "bytes=500-"
       gives 500 and -1, and "bytes=-500" gives -2 and 500, where range_end holds the length of the
       suffix. */
    const char *p = strchr(tinyhub_skip_spaces(text), '=');
    if (p == NULL)
        return;
    p = tinyhub_skip_spaces(p + 1);
    if ((have_start = tinyhub_range_number(&p, &start)) < 0)
        return;
    p = tinyhub_skip_spaces(p);
    if (*p++ != '-')
        return;
    p = tinyhub_skip_spaces(p);
    if ((have_end = tinyhub_range_number(&p, &end)) < 0)
        return;
    /* Anything after the range, such as the comma before a second one, makes the line count for
       nothing. The connection's fields are set only after this last test, so a rejected text
       leaves them untouched. */
    if (*tinyhub_skip_spaces(p) != '\0' || (have_start == 0 && have_end == 0))
        return;
    /* ten digits can exceed an int: such a range lies beyond any resource */
    c->range_overflow = start > INT_MAX || end > INT_MAX;
    c->range_start = have_start ? (int)(start > INT_MAX ? INT_MAX : start) : -2;
    c->range_end = have_end ? (int)(end > INT_MAX ? INT_MAX : end) : -1;
    c->flags |= TINYHUB_RANGE;
}

int tinyhub_parse_line(tinyhub_server *server, tinyhub_connection *c)
{
    const char *line = c->line;
    (void)server;
    /* The first line must be the request line; an unknown method returns -1, which the reader
       answers with 400. From "GET /a?x=1 HTTP/1.0" the path kept is "/a?x=1", and tinyhub_dispatch
       splits off the query later. */
    if (!c->request_seen) {
        const char *p;
        size_t n = 0;
        if (strncasecmp(line, "GET ", 4) == 0) {
            p = line + 4;
        } else if (strncasecmp(line, "HEAD ", 5) == 0) {
            p = line + 5;
            c->flags |= TINYHUB_HEAD;
        } else if (strncasecmp(line, "POST ", 5) == 0) {
            p = line + 5;
            c->flags |= TINYHUB_POST;
        } else {
            return -1;
        }
        /* the path ends at the first space after its first character, which
         * drops the protocol version */
        if (*p != '\0')
            for (n = 1; p[n] != '\0' && p[n] != ' '; ++n) {
            }
        /* One byte is kept for the terminator, so a longer path is cut to 1023 characters. */
        if (n > sizeof c->request_path - 1)
            n = sizeof c->request_path - 1;
        memcpy(c->request_path, p, n);
        c->request_path[n] = '\0';
        c->request_seen = 1;
        return 1;
    }
    if (strncasecmp(line, "Host:", 5) == 0)
        return 1;
    /* 21 is the length of the prefix. What follows is kept in its encoded form, because
       tinyhub_dispatch compares it with the server's basic_token without decoding either. */
    if (strncasecmp(line, "Authorization: Basic ", 21) == 0) {
        const char *p = tinyhub_skip_spaces(line + 21);
        strncpy(c->authorization, p, sizeof c->authorization - 1);
        c->authorization[sizeof c->authorization - 1] = '\0';
    } else if (strncasecmp(line, "Range:", 6) == 0) {
        tinyhub_parse_range(c, line + 6);
    } else if (strncasecmp(line, "If-Modified-Since:", 18) == 0) {
        /* an unreadable date is as good as none */
        time_t when = tinyhub_parse_date(tinyhub_skip_spaces(line + 18));
        if (when != 0) {
            c->modified_since = when;
            c->flags |= TINYHUB_MODIFIED_SINCE;
        }
    } else if (strncasecmp(line, "If-Unmodified-Since:", 20) == 0) {
        time_t when = tinyhub_parse_date(tinyhub_skip_spaces(line + 20));
        if (when != 0) {
            c->unmodified_since = when;
            c->flags |= TINYHUB_UNMODIFIED_SINCE;
        }
    }
    /* Header lines that are not known here are accepted and ignored; only a bad request line
       fails. */
    return 1;
}

/* --- replies --- */

static void tinyhub_count(tinyhub_status_reply *row)
{
    /* The rows are shared between servers, and one server's mutex does not keep another out, so
       the addition must be atomic. Relaxed order is enough for a plain count that guards no other
       data. */
    __atomic_fetch_add(&row->use_count, 1, __ATOMIC_RELAXED);
}

static void tinyhub_set_header(tinyhub_connection *c, const char *header)
{
    /* Only the pointer is kept, so the text must stay in place until it is sent: it is either a
       status row's header or the connection's own header_buffer. */
    c->header = header;
    c->header_length = (int)strlen(header);
    c->header_sent = 0;
}

static void tinyhub_drop_body(tinyhub_connection *c)
{
    /* Only a reply buffer made for this connection is freed; resource data and status texts belong
       to others. free needs the address the buffer was allocated at, which is why progress is kept
       in body_sent and body itself is not advanced. The cleared fields make a second call
       harmless. */
    if (c->body_owned)
        free((void *)c->body);
    c->body = NULL;
    c->body_owned = 0;
    c->body_length = 0;
    c->body_sent = 0;
}

/* body..body+length from offset start, sent from start on. */
static void tinyhub_set_body(tinyhub_connection *c, const char *body, int owned, int start, int length)
{
    tinyhub_drop_body(c);
    c->body = body;
    c->body_owned = owned;
    c->start = start;
    c->body_length = length;
    /* Both positions begin at start, not at 0. With allowed equal to body_sent a paced body sends
       nothing until allowed is raised. */
    c->body_sent = start;
    c->allowed = start;
}

void tinyhub_send_status(tinyhub_server *server, tinyhub_connection *c, int code)
{
    int i;
    /* Whatever header and body were prepared before are replaced by the row's, and an owned body
       is freed on the way. Rows without a header are passed over. */
    for (i = 0; i < server->status_count; ++i) {
        tinyhub_status_reply *row = &server->status_table[i];
        if (row->code != code || row->header == NULL)
            continue;
        tinyhub_set_header(c, row->header);
        tinyhub_set_body(c, row->body, 0, 0, (int)strlen(row->body));
        /* a status reply is neither paced nor a transfer of the resource */
        c->resource = NULL;
        c->state = TINYHUB_SENDING_HEADER;
        c->next_state = (c->flags & TINYHUB_HEAD) ? TINYHUB_CLOSING : TINYHUB_SENDING_BODY;
        tinyhub_count(row);
        return;
    }
    /* With no usable row for the code there is nothing to send, so the connection closes without a
       reply. */
    c->state = TINYHUB_CLOSING;
}

/* Equal texts, in a time that does not tell how much of them matched. */
static int tinyhub_same_secret(const char *given, const char *expected)
{
    size_t n = strlen(expected), m = strlen(given), i;
    unsigned char diff = (unsigned char)(n != m);
    /* The loop runs over the whole expected text whatever was given, collecting differences
       instead of stopping at the first. A shorter given text is read as zeros past its end, which
       keeps the index within it. */
    for (i = 0; i < n; ++i)
        diff |= (unsigned char)(expected[i] ^ (i < m ? given[i] : 0));
    return diff == 0;
}

/* prebuffertime= and bitrate= of the query; negative values count as none. */
static void tinyhub_query_numbers(tinyhub_connection *c, const char *query)
{
    const char *p = query;
    /* Each piece between '&' signs is tested for the two keys. In "prebuffertime=5&bitrate=64000"
       the first piece is 15 characters long, leaving "5" after the 14 of the key. When a key is
       repeated, the last one wins. */
    while (p != NULL && *p != '\0') {
        const char *amp = strchr(p, '&');
        size_t len = amp ? (size_t)(amp - p) : strlen(p);
        int *target = NULL;
        size_t key = 0;
        if (len >= 14 && strncmp(p, "prebuffertime=", 14) == 0) {
            target = &c->prebuffer_time;
            key = 14;
        } else if (len >= 8 && strncmp(p, "bitrate=", 8) == 0) {
            target = &c->bit_rate;
            key = 8;
        }
        if (target != NULL) {
            char value[256];
            size_t vlen = len - key;
            if (vlen > sizeof value - 1)
                vlen = sizeof value - 1;
            memcpy(value, p + key, vlen);
            value[vlen] = '\0';
            *target = tinyhub_atoi(value);
            if (*target < 0)
                *target = 0;
        }
        p = amp ? amp + 1 : NULL;
    }
}

/* A zero-filled reply buffer owned by the connection, or null. */
static char *tinyhub_reply_buffer(tinyhub_server *server)
{
    /* At least one byte is requested, because calloc may return null for size 0 and the callers
       would take that for a lack of memory. */
    return calloc(1, server->reply_buffer_size > 0 ? (size_t)server->reply_buffer_size : 1);
}

static int tinyhub_length_fits(tinyhub_server *server, int length)
{
    /* The length comes back from a callback; one beyond the buffer would make the sending step
       read past its end. */
    return length >= 0 && length <= server->reply_buffer_size;
}

static void tinyhub_serve_callback(tinyhub_server *server, tinyhub_connection *c, tinyhub_resource *r,
                                   const char *query)
{
    /* length goes in as the room in the buffer and comes back as the size of the body. If the
       resource has neither callback, result stays 0 and the answer is 404. */
    int length = server->reply_buffer_size, result = 0;
    char *buffer = tinyhub_reply_buffer(server);
    if (buffer == NULL) {
        tinyhub_send_status(server, c, 503);
        return;
    }
    if (r->peer_callback != NULL)
        result = r->peer_callback(query, c->peer, buffer, &length, r->user_data);
    else if (r->body_callback != NULL)
        result = r->body_callback(query, buffer, &length, r->user_data);
    if (result <= 0 || !tinyhub_length_fits(server, length)) {
        free(buffer);
        tinyhub_send_status(server, c, 404);
        return;
    }
    snprintf(c->header_buffer, sizeof c->header_buffer, "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
             r->content_type, length);
    tinyhub_set_header(c, c->header_buffer);
    /* From here on the connection owns the buffer and tinyhub_drop_body frees it; the failure path
       above has to free it itself. */
    tinyhub_set_body(c, buffer, 1, 0, length);
    tinyhub_count(server->status_200);
    c->state = TINYHUB_SENDING_HEADER;
    c->next_state = TINYHUB_SENDING_BODY;
}

static void tinyhub_serve_memory(tinyhub_server *server, tinyhub_connection *c, tinyhub_resource *r)
{
    int size = r->data_size, start = 0, end = size - 1, first, last, length;
    /* A last_modified of 0 means that no time was set, so the date conditions are not applied to
       such a resource. */
    if ((c->flags & TINYHUB_MODIFIED_SINCE) && r->last_modified != 0 && r->last_modified <= c->modified_since) {
        tinyhub_send_status(server, c, 304);
        return;
    }
    if ((c->flags & TINYHUB_UNMODIFIED_SINCE) && r->last_modified != 0 &&
        r->last_modified >= c->unmodified_since) {
        tinyhub_send_status(server, c, 412);
        return;
    }
    if (c->flags & TINYHUB_RANGE) {
        if (c->range_overflow) {
            tinyhub_send_status(server, c, 416);
            return;
        }
        /* With 1000 bytes and a suffix of 500, start is 500 and end 999. A suffix of 2000 gives
           start -1000, which is raised to 0 below, so the whole resource is sent. */
        if (c->range_start == -2) {
            /* the last n bytes; more than there are gives them all */
            start = size - c->range_end;
            end = size - 1;
        } else {
            start = c->range_start;
            end = c->range_end == -1 ? size - 1 : c->range_end;
            if (end > size - 1) {
                tinyhub_send_status(server, c, 416);
                return;
            }
        }
        /* This also catches a suffix of 0: with 1000 bytes, start is 1000 and end 999. */
        if (start > end) {
            tinyhub_send_status(server, c, 416);
            return;
        }
    }
    /* An empty resource asked for without a range has end -1, so length is -1 - 0 + 1 = 0. That
       equals size, and the reply is a 200 with an empty body. */
    first = start < 0 ? 0 : start;
    last = end < size - 1 ? end : size - 1;
    length = last - first + 1;
    /* The base stays r->data and first is only an offset: for bytes 500 to 999 sending starts at
       500 and ends at 500 + 500 = 1000. The data is not copied, so the connection must not free
       it. */
    tinyhub_set_body(c, r->data, 0, first, length);
    snprintf(c->header_buffer, sizeof c->header_buffer,
             length == size ? "HTTP/1.0 200 OK\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n"
                            : "HTTP/1.0 206 Partial Content\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n",
             r->content_type, length);
    tinyhub_count(length == size ? server->status_200 : server->status_206);
    tinyhub_set_header(c, c->header_buffer);
    c->state = TINYHUB_SENDING_HEADER;
    c->next_state = (c->flags & TINYHUB_HEAD) ? TINYHUB_CLOSING : TINYHUB_SENDING_BODY;
}

static void tinyhub_serve_file(tinyhub_server *server, tinyhub_connection *c, tinyhub_resource *r)
{
    long size = -1;
    FILE *file = fopen(r->file_path, "rbe");
    if (file != NULL && fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    /* size is still -1 if the open, the seek or ftell failed. It is tested first so that fseek is
       not reached with a null file. */
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        if (file != NULL)
            fclose(file);
        tinyhub_send_status(server, c, 404);
        return;
    }
    /* The connection now holds the open file: tinyhub_send_file closes it at the end, or
       tinyhub_close_connection if the transfer breaks off. */
    c->file = file;
    snprintf(c->header_buffer, sizeof c->header_buffer, "HTTP/1.0 200 OK\r\ncontent-type: %s\r\ncontent-length: %ld\r\n\r\n",
             r->content_type, size);
    tinyhub_set_header(c, c->header_buffer);
    tinyhub_count(server->status_200);
    c->state = TINYHUB_SENDING_HEADER;
    c->next_state = TINYHUB_SENDING_FILE;
}

/* Kind 4 (with_header) and the default handler (the buffer is the whole reply). */
static void tinyhub_serve_reply(tinyhub_server *server, tinyhub_connection *c, tinyhub_resource *r,
                                const char *query, int with_header)
{
    int length = server->reply_buffer_size, result;
    char *buffer = tinyhub_reply_buffer(server);
    if (buffer == NULL) {
        tinyhub_send_status(server, c, 503);
        return;
    }
    result = r->reply_callback ? r->reply_callback(query, buffer, &length, r->user_data, c) : 0;
    if (result <= 0 || !tinyhub_length_fits(server, length)) {
        free(buffer);
        memset(c->header_buffer, 0, sizeof c->header_buffer);
        tinyhub_send_status(server, c, 404);
        return;
    }
    tinyhub_set_body(c, buffer, 1, 0, length);
    /* The default handler's buffer already begins with its header, so the header state is skipped. */
    if (!with_header) {
        c->state = TINYHUB_SENDING_BODY;
        return;
    }
    if (result == 200)
        tinyhub_count(server->status_200);
    /* The callback wrote this text itself, and tinyhub_set_header measures it with strlen, which
       needs a terminator inside the buffer. */
    c->header_buffer[sizeof c->header_buffer - 1] = '\0';
    tinyhub_set_header(c, c->header_buffer);
    c->state = TINYHUB_SENDING_HEADER;
    c->next_state = TINYHUB_SENDING_BODY;
}

void tinyhub_dispatch(tinyhub_server *server, tinyhub_connection *c)
{
    char *query = NULL, *mark;
    tinyhub_resource *r;

    /* Checked before the lookup, so a refused request runs no callback and changes no hit count. */
    if (server->authentication_required && !tinyhub_same_secret(c->authorization, server->basic_token)) {
        tinyhub_send_status(server, c, 401);
        return;
    }
    /* Cut in place: "/a?x=1" becomes the name "/a" and the query "x=1", since resources are
       registered without a query. With no '?' the query stays null. */
    mark = strchr(c->request_path, '?');
    if (mark != NULL) {
        *mark = '\0';
        query = mark + 1;
        tinyhub_query_numbers(c, query);
    }
    r = tinyhub_find_resource_locked(server, c->request_path);
    if (r == NULL) {
        if (server->default_handler == NULL)
            tinyhub_send_status(server, c, 404);
        else
            tinyhub_serve_reply(server, c, server->default_handler, query, 0);
        return;
    }
    /* Counted before the outcome is known, so a request refused below still is a hit; completed
       rises only once a body has gone out in full. */
    ++r->hits;
    c->resource = r;
    /* admission only where pacing applies: with no total set nothing is */
    if (r->rate != 0 && server->total_bandwidth > 0) {
        /* The client's bitrate can lower the rate but not raise it. With 100000 remaining, a rate
           of 128000 is refused with 503, while the same resource asked for with bitrate=64000 is
           let in. Nothing is deducted here, and the subtraction is done in long long so that it
           cannot overflow. */
        int rate = r->rate;
        if (c->bit_rate > 0 && c->bit_rate < rate)
            rate = c->bit_rate;
        if ((long long)server->remaining_bandwidth - rate < 0) {
            tinyhub_send_status(server, c, 503);
            return;
        }
    }
    switch (r->kind) {
    case TINYHUB_CALLBACK:
        tinyhub_serve_callback(server, c, r, query);
        break;
    case TINYHUB_MEMORY:
        tinyhub_serve_memory(server, c, r);
        break;
    case TINYHUB_FILE:
        tinyhub_serve_file(server, c, r);
        break;
    case TINYHUB_RAW_CALLBACK:
        tinyhub_serve_reply(server, c, r, query, 1);
        break;
    default:
        tinyhub_send_status(server, c, 404);
        break;
    }
}

/* --- sending --- */

/* One send; the count sent, 0 when the socket would block, -1 after moving
 * the connection to closing. */
static int tinyhub_send_some(tinyhub_connection *c, const char *data, int length)
{
    ssize_t n;
    do
        n = send(c->socket, data, (size_t)length, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        c->state = TINYHUB_CLOSING;
        return -1;
    }
    /* Only bytes really taken renew the time, so a client that stops reading still runs into the
       idle time-out. */
    if (n > 0)
        c->last_active_ms = tinyhub_now_ms();
    return (int)n;
}

/* One send of what is left of data up to length, advancing *sent: 1 when
 * all of it is out, 0 when some is left, -1 after moving to closing. */
static int tinyhub_send_pending(tinyhub_connection *c, const char *data, int *sent, int length)
{
    /* With nothing left to send the socket is not touched and the result is 1, so an empty body or
       header counts as sent. */
    if (*sent < length) {
        int n = tinyhub_send_some(c, data + *sent, length - *sent);
        if (n < 0)
            return -1;
        *sent += n;
    }
    return *sent >= length;
}

void tinyhub_send_header(tinyhub_server *server, tinyhub_connection *c)
{
    (void)server;
    if (tinyhub_send_pending(c, c->header, &c->header_sent, c->header_length) > 0) {
        /* The zeroed length and position also prepare the file state: its first step finds nothing
           pending and reads the first chunk at once. */
        c->header = NULL;
        c->header_length = 0;
        c->header_sent = 0;
        /* A reply without a body ends through tinyhub_finish as well, so that the client has time
           to take the header before the close. */
        if (c->next_state == TINYHUB_CLOSING)
            tinyhub_finish(c);
        else
            c->state = c->next_state;
    }
}

int tinyhub_body_paced(const tinyhub_server *server, const tinyhub_connection *c)
{
    return c->resource != NULL && c->resource->rate != 0 && server->total_bandwidth > 0;
}

void tinyhub_send_body(tinyhub_server *server, tinyhub_connection *c)
{
    /* end is an offset from the base of the body, like body_sent and allowed. Reaching limit may
       only mean that the throttle's allowance is used up, so completion is tested against end
       separately. */
    int end = c->start + c->body_length;
    int limit = end;
    if (tinyhub_body_paced(server, c) && c->allowed < end)
        limit = c->allowed;
    if (tinyhub_send_pending(c, c->body, &c->body_sent, limit) < 0)
        return;
    if (c->body_sent >= end) {
        /* Status replies and the default handler's replies have no resource to count for. */
        if (c->resource != NULL)
            ++c->resource->completed;
        tinyhub_drop_body(c);
        c->start = 0;
        tinyhub_finish(c);
    }
}

void tinyhub_send_file(tinyhub_server *server, tinyhub_connection *c)
{
    (void)server;
    if (c->file == NULL) {
        c->state = TINYHUB_CLOSING;
        return;
    }
    /* header_buffer is refilled only after the previous chunk is fully out. A file of 10000 bytes
       goes as 4096, 4096 and 1808; the short read sets the end-of-file mark, so the next step
       takes n as 0 and finishes. */
    if (tinyhub_send_pending(c, c->header_buffer, &c->header_sent, c->header_length) > 0) {
        size_t n = feof(c->file) || ferror(c->file) ? 0 : fread(c->header_buffer, 1, sizeof c->header_buffer, c->file);
        c->header_length = (int)n;
        c->header_sent = 0;
        if (n == 0) {
            fclose(c->file);
            c->file = NULL;
            tinyhub_finish(c);
        }
    }
}

void tinyhub_finish(tinyhub_connection *c)
{
    /* Only the sending side is shut: the client sees the end of the reply, while tinyhub_linger
       can still receive from the socket. */
    shutdown(c->socket, SHUT_WR);
    c->state = TINYHUB_LINGERING;
    c->linger_until_ms = tinyhub_now_ms() + TINYHUB_LINGER_MS;
    c->linger_bytes = 0;
}

void tinyhub_linger(tinyhub_connection *c, long long now_ms)
{
    /* What arrives is discarded. The deadline is looked at only when the socket has run dry, so
       the byte limit is what stops a client that keeps sending. An end of stream, another error or
       either limit leads to closing. */
    for (;;) {
        ssize_t n = recv(c->socket, c->input, sizeof c->input, 0);
        if (n > 0) {
            c->linger_bytes += (int)n;
            if (c->linger_bytes <= TINYHUB_LINGER_BYTES)
                continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now_ms < c->linger_until_ms) {
            return;
        }
        c->state = TINYHUB_CLOSING;
        return;
    }
}

void tinyhub_close_connection(tinyhub_connection *c)
{
    if (c->file != NULL) {
        fclose(c->file);
        c->file = NULL;
    }
    if (c->socket >= 0)
        sock_close(c->socket);
    /* Marks the descriptor as gone, so that a second call does not close a number the system may
       have given out again. */
    c->socket = -1;
}
