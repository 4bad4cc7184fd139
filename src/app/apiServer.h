#pragma once
// The admin API server, in its first form: the HTTP API is not built yet, so
// the server keeps its port, says once that it is not available (when a port
// is configured) and never queues a request. Its request event exists so that
// the main loop's wait list keeps its positions.

#include "support/sync.h"

class apiServer {
public:
    // Also for port 0, as the main body creates it whatever adminport says.
    explicit apiServer(int port);
    apiServer(const apiServer&) = delete;
    apiServer& operator=(const apiServer&) = delete;

    // Set when a request is queued; never, in this form.
    WEX_namespace::event& requestEvent() noexcept { return m_requestEvent; }
    int port() const noexcept { return m_port; }

private:
    const int m_port;
    WEX_namespace::event m_requestEvent{false};
};

// The main loop's action when the admin event wins: answers the queued
// requests; true when one of them asked for a restart. A null server gives
// false. Main thread.
bool handleWebEvent(apiServer* server);

// The DJ title-update endpoint "/admin.cgi" of the title-update web server,
// in its first form: logs the song it received and answers 0 (not found),
// since titles from DJs are not relayed yet. Never logs the query, which
// carries the DJ's password. Serve thread of the web server.
int titleUpdateHandler(const char* query, char* reply, int* length, void* userData);
