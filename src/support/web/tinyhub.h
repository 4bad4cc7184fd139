#ifndef VT_SUPPORT_WEB_TINYHUB_H
#define VT_SUPPORT_WEB_TINYHUB_H
/* The small embedded web server, in its first form: the server is not built
 * yet, so tinyhub_create keeps the port, says once that it is not available
 * and serves nothing. Its callers create, register and destroy it as they
 * will the real one. Results: 1 for success, -1 for failure. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tinyhub_server tinyhub_server;

/* A kind-1 resource's callback: the query after '?' (or null), a zeroed reply
 * buffer, *length its size on entry and the body length on return, and the
 * user data. Above 0: answered 200 with the body; otherwise 404. */
typedef int (*tinyhub_body_callback)(const char *query, char *reply, int *length, void *user_data);

/* A new server for port, or null. */
tinyhub_server *tinyhub_create(int port, int max_connections, const char *user, const char *password,
                               int reply_buffer_size);
int tinyhub_add_callback(tinyhub_server *server, const char *name, const char *content_type, void *user_data,
                         tinyhub_body_callback callback);
/* Frees the server; 1. */
int tinyhub_destroy(tinyhub_server *server);

#ifdef __cplusplus
}
#endif

#endif
