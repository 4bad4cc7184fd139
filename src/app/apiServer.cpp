#include "app/apiServer.h"

#include <string>

#include "support/logger.h"

apiServer::apiServer(int port) : m_port(port) {
    if (port != 0 && g_logger)
        g_logger->log(logMsgWarning(
            uniString::utf8("[ADMINSERVER] The admin server on port " + std::to_string(port) + " is not available yet")));
}

bool handleWebEvent(apiServer* server) {
    if (!server) return false;
    server->requestEvent().reset();
    return false;
}

int titleUpdateHandler(const char*, char*, int*, void*) { return 0; }
