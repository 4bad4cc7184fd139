#include "inputs/microServer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "inputs/djProtocolHlx.h"
#include "inputs/djProtocolVantor.h"
#include "inputs/flashPolicyProtocol.h"
#include "support/logTag.h"
#include "support/socketOps.h"
#include "support/steadyClock.h"

namespace {

inline constexpr logTag kMicroServerTag{"[MICROSERVER]"};

const int kListenBacklog = 128;

std::string listenerName(const std::string& kind, int fd) {
    std::string address;
    int port = 0;
    (void)socketOps::localAddress(fd, address, port);
    return kind + " " + std::to_string(port);
}

} // namespace

microServer::microServer(int port, int maxWaitSeconds, const std::string& kind, const std::string& waitedFor)
    : m_port(port), m_listenSocket(openListener(port)), m_maxWaitSeconds(maxWaitSeconds),
      m_slots(kMicroServerTag, listenerName(kind, m_listenSocket.get()), waitedFor, maxConnections, loginLimitMs,
              maxWaitingPerAddress),
      m_acceptBackoff(kMicroServerTag, listenerName(kind, m_listenSocket.get())) {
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

int microServer::openListener(int port) {
    kMicroServerTag.info("Listening for connection on port " + std::to_string(port));
    socketHandle listener;
    try {
        listener.reset(socketOps::createTCPSocketTHROW());
        const int on = 1;
        (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socketOps::bindTHROW(listener.get(), port, "");
        // A queue deep enough that a flood of connections does not make a
        // DJ's connect wait for its SYN to be sent again.
        socketOps::listenTHROW(listener.get(), kListenBacklog);
        socketOps::setNonblockTHROW(listener.get(), true);
    } catch (const std::exception& e) {
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because " + e.what());
    }
    return listener.release();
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
            // Connections that did not log in in time go first, so that they
            // are not stepped once more.
            for (connectionSlots::key due : m_slots.sweep(steadyMilliseconds()))
                closeConnection(static_cast<microProtocol*>(const_cast<void*>(due)), true);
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
                if (m_slots.waiting(entry.first) && entry.first->loginComplete()) m_slots.complete(entry.first);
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
                m_slots.remove(p);
                delete p;
            }
            const std::int64_t nowMs = steadyMilliseconds();
            // A full listener whose clients have all logged in leaves new
            // ones in the listen queue.
            const bool accepting = !m_acceptBackoff.paused(nowMs) && !m_slots.full();
            if (accepting) fds.push_back({m_listenSocket.get(), POLLIN, 0});
            (void)::poll(fds.data(), fds.size(), passTimeoutMs(delaySeconds, delayMicroseconds, nowMs));
            if (m_stop.load() || stopFlag()) break;
            // The queue is emptied pass by pass, one slot's worth at most,
            // so that a flood cannot leave a DJ waiting in it.
            for (std::size_t i = 0; accepting && i < maxConnections && checkForNewConnections(); ++i) {
            }
        } catch (const std::exception& e) {
            kMicroServerTag.error(e.what());
        } catch (...) {
            kMicroServerTag.error("Unknown exception.");
        }
    }
    return 0;
}

int microServer::passTimeoutMs(std::int32_t delaySeconds, std::int32_t delayMicroseconds, std::int64_t nowMs) const {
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
        // poll counts milliseconds: a run-again microsecond becomes no wait
        // at all rather than a whole millisecond.
        timeoutMs = delaySeconds * 1000 + delayMicroseconds / 1000;
    }
    // A login deadline (or the burst's warning) and the end of an accept
    // pause are kept to the millisecond.
    for (const std::int64_t at : {m_slots.nextWakeMs(), m_acceptBackoff.paused(nowMs) ? m_acceptBackoff.resumeAtMs()
                                                                                      : std::int64_t(0)}) {
        if (at == 0) continue;
        const std::int64_t rest = at > nowMs ? at - nowMs : 0;
        if (timeoutMs < 0 || rest < timeoutMs) timeoutMs = static_cast<int>(rest);
    }
    return timeoutMs;
}

void microServer::closeConnection(microProtocol* protocol, bool reset) {
    const auto it = m_protocols.find(protocol);
    if (it == m_protocols.end()) return;
    if (reset) {
        // Nothing was sent on it: a reset spares both sides the closing
        // handshake and this side the wait after it, which a flood of
        // connections would otherwise make us pay for each one.
        const linger abort{1, 0};
        (void)::setsockopt(it->second.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    m_protocols.erase(it);  // closes the socket
    m_slots.remove(protocol);
    delete protocol;
}

bool microServer::checkForNewConnections() {
    std::string address;
    int port = 0;
    const socketOps::tSOCKET s = socketOps::accept(m_listenSocket.get(), address, port);
    if (s == socketOps::INVALID_SOCKET) {
        const int error = errno;
        // Out of descriptors or memory, accept fails again at once: the
        // listener rests and says so once, and serves its connections meanwhile.
        if (!acceptBackoff::isTransient(error)) m_acceptBackoff.failed(error, steadyMilliseconds());
        return false;
    }
    m_acceptBackoff.succeeded();
    socketHandle socket(s);
    socketOps::setNonblockTHROW(socket.get(), true);
    const std::int64_t nowMs = steadyMilliseconds();
    if (!makeRoomFor(address, nowMs)) return false;  // every slot holds a logged-in client: refused
    microProtocol* protocol = createProtocol(address, port);
    if (!protocol) throw std::runtime_error("checkForNewConnections protocol object creation failure");
    if (m_protocols.count(protocol)) {
        delete protocol;
        throw std::logic_error("checkForNewConnections internal error. protocol object already exists.");
    }
    m_protocols.emplace(protocol, std::move(socket));
    m_slots.add(protocol, nowMs, address);
    return true;
}

bool microServer::makeRoomFor(const std::string& address, std::int64_t nowMs) {
    // Each round closes one, or finds the one chosen logged in or gone.
    for (std::size_t round = 0; round <= maxConnections; ++round) {
        const connectionSlots::key chosen = m_slots.candidate(address);
        if (!chosen) break;
        microProtocol* protocol = static_cast<microProtocol*>(const_cast<void*>(chosen));
        if (!catchUp(protocol) || !m_slots.waiting(chosen)) continue;
        m_slots.evict(chosen, nowMs);
        closeConnection(protocol, true);
        break;
    }
    return !m_slots.atCapacity();
}

bool microServer::catchUp(microProtocol* protocol) {
    const auto it = m_protocols.find(protocol);
    if (it == m_protocols.end()) return false;
    const int fd = it->second.get();
    // Enough steps for a login that is all there: read it, answer it. The
    // first goes ahead whatever the socket holds: a login read in an earlier
    // pass may be waiting for its answer.
    const int kSteps = 4;
    bool needInput = false;
    for (int step = 0; step < kSteps; ++step) {
        if (needInput) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return true;
        }
        const stepResult r = (*protocol)(fd);
        if (r.done) {
            closeConnection(protocol);
            return false;
        }
        if (protocol->loginComplete()) {
            m_slots.complete(protocol);
            return true;
        }
        needInput = r.wantRead && !r.wantWrite && r.delaySeconds == 0 && r.delayMicroseconds == 0;
    }
    return true;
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
