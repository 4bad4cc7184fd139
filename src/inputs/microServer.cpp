#include "inputs/microServer.h"

#include <string>

#include "support/logger.h"
#include "support/thread.h"

microServer::microServer(int port, int maxWaitSeconds) : m_port(port), m_maxWaitSeconds(maxWaitSeconds) {}

microServer::~microServer() = default;

int microServer::operator()() {
    while (!m_stop.load() && !stopFlag()) selectSleep(0, 100000);
    return 0;
}

void microServer::stop() noexcept { m_stop.store(true); }

void microServer::reportNotAvailable(const char* what) const {
    if (g_logger)
        g_logger->log(logMsgWarning(uniString::utf8(std::string("[MICROSERVER] ") + what + " on port " +
                                                    std::to_string(m_port) + " is not available yet")));
}

template <>
djConnection<djProtocolVantor>::djConnection(int port) : microServer(port, 1) {
    reportNotAvailable("The version-1 DJ listener");
}

template <>
djConnection<djProtocolHlx>::djConnection(int port) : microServer(port, 1) {
    reportNotAvailable("The version-2 DJ listener");
}

flashPolicyServer::flashPolicyServer(int port) : microServer(port, 1) {
    reportNotAvailable("The Flash policy server");
}
