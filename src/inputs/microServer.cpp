#include "inputs/microServer.h"

#include <string>

#include "support/logTag.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kMicroServerTag{"[MICROSERVER]"};

} // namespace

microServer::microServer(int port, int maxWaitSeconds) : m_port(port), m_maxWaitSeconds(maxWaitSeconds) {}

microServer::~microServer() = default;

int microServer::operator()() {
    while (!m_stop.load() && !stopFlag()) selectSleep(0, 100000);
    return 0;
}

void microServer::stop() noexcept { m_stop.store(true); }

void microServer::reportNotAvailable(const char* what) const {
    kMicroServerTag.warning(std::string(what) + " on port " + std::to_string(m_port) + " is not available yet");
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
