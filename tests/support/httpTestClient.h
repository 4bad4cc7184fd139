#pragma once
// A plain blocking HTTP client over loopback for the server tests, built on
// the system calls directly, with a time limit on every read.

#include "support/socketTestUtil.h"

#include <poll.h>

#include <chrono>
#include <string>

namespace httpTest {

// A port nobody listens on now (bound, read back, released), for listeners
// that must keep their port when they reopen their socket.
inline int freePort() {
    int port = 0;
    socketTest::scopedFd probe(socketTest::bindLoopback(port));
    return probe.get() < 0 ? -1 : port;
}

class client {
public:
    // Connects to 127.0.0.1:port, from the loopback address `from` when given.
    explicit client(int port, const char* from = nullptr) {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
        if (from) {
            sockaddr_in local = socketTest::loopback(0);
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) m_fd.reset();
        }
        sockaddr_in sa = socketTest::loopback(port);
        if (m_fd.get() >= 0 && ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) m_fd.reset();
    }

    bool connected() const { return m_fd.get() >= 0; }
    int fd() const { return m_fd.get(); }

    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Up to n bytes: fewer when the server closes or the time runs out.
    std::string read(std::size_t n, int timeoutMs = 10000) {
        std::string out;
        readSome(out, n, timeoutMs);
        return out;
    }

    // Everything until the server closes: true when it closed in time.
    bool readUntilClosed(std::string& out, int timeoutMs = 10000) {
        return readSome(out, std::string::npos, timeoutMs);
    }

    void shutdownWrite() { ::shutdown(m_fd.get(), SHUT_WR); }
    void close() { m_fd.reset(); }

private:
    // true when the peer closed
    bool readSome(std::string& out, std::size_t n, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p = {m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[65536];
            const std::size_t want = n == std::string::npos ? sizeof buffer : std::min(sizeof buffer, n - out.size());
            const ssize_t got = ::recv(m_fd.get(), buffer, want, 0);
            if (got <= 0) return true; // a reset counts as closed too
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return false;
    }

    socketTest::scopedFd m_fd;
};

} // namespace httpTest
