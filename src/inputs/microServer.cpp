#include "inputs/microServer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "inputs/djProtocolHlx.h"
#include "inputs/djProtocolVantor.h"
#include "inputs/flashPolicyProtocol.h"
#include "support/logTag.h"
#include "support/socketOps.h"

namespace {

inline constexpr logTag kMicroServerTag{"[MICROSERVER]"};

// How long accepting rests after the process ran out of descriptors.
const std::int64_t kAcceptPauseMs = 1000;

std::int64_t steadyMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool outOfResources(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

microServer::microServer(int port, int maxWaitSeconds) : m_port(port), m_maxWaitSeconds(maxWaitSeconds) {
    openListener();
    if (::pipe(m_stopPipe) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
        throw std::runtime_error("microServer error creating stop signal pipe");
    }
    (void)socketOps::setNonblock(m_stopPipe[1], true);
    addStopWaker(this);
}

microServer::~microServer() {
    removeStopWaker(this);
    wake();
    for (auto& entry : m_protocols) delete entry.first;
    m_protocols.clear();
    m_listenSocket.reset();
    for (int& fd : m_stopPipe)
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
}

void microServer::openListener() {
    kMicroServerTag.info("Listening for connection on port " + std::to_string(m_port));
    try {
        m_listenSocket.reset(socketOps::createTCPSocketTHROW());
        const int on = 1;
        (void)::setsockopt(m_listenSocket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socketOps::bindTHROW(m_listenSocket.get(), m_port, "");
        socketOps::listenTHROW(m_listenSocket.get(), 4);
        socketOps::setNonblockTHROW(m_listenSocket.get(), true);
    } catch (const std::exception& e) {
        m_listenSocket.reset();
        throw std::runtime_error("Error opening port " + std::to_string(m_port) + " because " + e.what());
    }
}

int microServer::boundPort() const noexcept {
    std::string address;
    int port = 0;
    return socketOps::localAddress(m_listenSocket.get(), address, port) == 0 ? port : -1;
}

void microServer::wake() noexcept {
    if (m_stopPipe[1] == -1) return;
    const char byte = 0x13;
    (void)!::write(m_stopPipe[1], &byte, 1);
}

void microServer::stop() noexcept {
    m_stop.store(true);
    wake();
}

int microServer::operator()() {
    while (!m_stop.load() && !stopFlag()) {
        try {
            std::vector<pollfd> fds;
            fds.push_back({m_stopPipe[0], POLLIN, 0});
            std::int32_t delaySeconds = 0, delayMicroseconds = 0;
            std::vector<microProtocol*> finished;
            for (auto& entry : m_protocols) {
                const stepResult r = (*entry.first)(entry.second.get());
                if (r.done) {
                    finished.push_back(entry.first);
                    entry.second.reset();
                    continue;
                }
                short events = 0;
                if (r.wantRead) events |= POLLIN;
                if (r.wantWrite) events |= POLLOUT;
                if (events) fds.push_back({entry.second.get(), events, 0});
                // The longest delay any protocol asked for sets the pass's wait.
                if (r.delaySeconds > delaySeconds ||
                    (r.delaySeconds == delaySeconds && r.delayMicroseconds > delayMicroseconds)) {
                    delaySeconds = r.delaySeconds;
                    delayMicroseconds = r.delayMicroseconds;
                }
            }
            for (microProtocol* p : finished) {
                const auto it = m_protocols.find(p);
                if (it == m_protocols.end())
                    throw std::runtime_error("Internal error. Could not delete protocol from main list.");
                m_protocols.erase(it);
                delete p;
            }
            const std::int64_t nowMs = steadyMs();
            const bool accepting = m_protocols.size() < maxConnections && nowMs >= m_acceptPausedUntilMs;
            if (accepting) fds.push_back({m_listenSocket.get(), POLLIN, 0});

            int timeoutMs = -1;
            if (m_maxWaitSeconds < 0) {
                if (delaySeconds != 0 || delayMicroseconds != 0)
                    timeoutMs = delaySeconds * 1000 + (delayMicroseconds + 999) / 1000;
            } else {
                if (delaySeconds > m_maxWaitSeconds || (delaySeconds == m_maxWaitSeconds && delayMicroseconds > 0)) {
                    delaySeconds = m_maxWaitSeconds;
                    delayMicroseconds = 0;
                }
                if (delaySeconds == 0 && delayMicroseconds == 0) delaySeconds = m_maxWaitSeconds;
                // poll counts milliseconds: a run-again microsecond becomes
                // no wait at all rather than a whole millisecond.
                timeoutMs = delaySeconds * 1000 + delayMicroseconds / 1000;
            }
            if (!accepting && m_protocols.size() < maxConnections) {
                const std::int64_t rest = m_acceptPausedUntilMs - nowMs;
                if (timeoutMs < 0 || rest < timeoutMs) timeoutMs = static_cast<int>(rest);
            }
            (void)::poll(fds.data(), fds.size(), timeoutMs);
            if (m_stop.load() || stopFlag()) break;
            if (accepting) checkForNewConnections();
        } catch (const std::exception& e) {
            kMicroServerTag.error(e.what());
        } catch (...) {
            kMicroServerTag.error("Unknown exception.");
        }
    }
    return 0;
}

void microServer::checkForNewConnections() {
    std::string address;
    int port = 0;
    const socketOps::tSOCKET s = socketOps::accept(m_listenSocket.get(), address, port);
    if (s == socketOps::INVALID_SOCKET) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EPROTO || error == ECONNABORTED || error == EINTR)
            return;
        if (outOfResources(error))
            m_acceptPausedUntilMs = steadyMs() + kAcceptPauseMs;
        throw std::runtime_error("Could not call accept() on socket because " + socketOps::errorString(error));
    }
    socketHandle socket(s);
    socketOps::setNonblockTHROW(socket.get(), true);
    microProtocol* protocol = createProtocol(address, port);
    if (!protocol) throw std::runtime_error("checkForNewConnections protocol object creation failure");
    if (m_protocols.count(protocol)) {
        delete protocol;
        throw std::logic_error("checkForNewConnections internal error. protocol object already exists.");
    }
    m_protocols.emplace(protocol, std::move(socket));
}

microProtocol* djConnection<djProtocolVantor>::createProtocol(const std::string& address, int port) {
    return new djProtocolVantor(address, port);
}

microProtocol* djConnection<djProtocolHlx>::createProtocol(const std::string& address, int port) {
    return new djProtocolHlx(address, port);
}

microProtocol* flashPolicyServer::createProtocol(const std::string& address, int port) {
    return new flashPolicyProtocol(address, port);
}
