/*
 * Keeps a port number in a small heap record and opens no socket: creation logs that the port is
 * not available yet, and a callback is accepted but not stored.
 */
#include "support/web/tinyhub.h"

#include <new>
#include <string>

#include "support/logger.h"

struct tinyhub_server {
    int port;
};

extern "C" tinyhub_server *tinyhub_create(int port, int, const char *, const char *, int) {
    // The nothrow form hands a failed allocation to the C caller as null.
    tinyhub_server *server = new (std::nothrow) tinyhub_server;
    if (!server) return nullptr;
    server->port = port;
    if (g_logger)
        g_logger->log(logMsgWarning(
            uniString::utf8("[TINYHUB] The web server on port " + std::to_string(port) + " is not available yet")));
    return server;
}

extern "C" int tinyhub_add_callback(tinyhub_server *server, const char *, const char *, void *,
                                    tinyhub_body_callback) {
    return server ? 1 : -1;
}

extern "C" int tinyhub_destroy(tinyhub_server *server) {
    delete server;
    return 1;
}
