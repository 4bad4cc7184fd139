#pragma once
// A real DJ login from a test, timed from the connect to the answer:
// version 1 on djport + 1 (the "name:password" line, answered "OK2" and its
// header lines or "invalid password"), version 2 on djport2 (the framed
// login of form 2.0, or form 2.1 under the cipher the server hands out). The
// connection is closed after the answer, so that a granted DJ is done at
// once. Only 127.0.0.1 is contacted, from `from` when given.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"
#include "output/helixonFrame.h"

namespace djProbe {

struct answer {
    bool answered = false; // a whole answer came before the time limit
    bool granted = false;
    std::string reply;     // the answer's text (version 2: the last frame's payload)
    double seconds = 0;    // from the connect to the answer
};

namespace detail {

typedef std::chrono::steady_clock clock;

// Appends what the socket has, waiting until the deadline; false when
// nothing more comes.
inline bool receiveSome(int fd, std::string& into, clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

inline bool sendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string frame(std::uint16_t type, const std::string& payload) {
    std::string f;
    f += static_cast<char>(helixon::kSyncByte);
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    return f + payload + '\0';
}

// One whole frame's payload (up to its first NUL) from the bytes buffered.
inline bool takeFrame(std::string& buffered, std::string& payload) {
    if (buffered.size() < helixon::kHeaderBytes) return false;
    const std::size_t length = (static_cast<unsigned char>(buffered[4]) << 8) | static_cast<unsigned char>(buffered[5]);
    if (buffered.size() < helixon::kHeaderBytes + length + 1) return false;
    payload = buffered.substr(helixon::kHeaderBytes, length);
    payload = payload.substr(0, payload.find('\0'));
    buffered.erase(0, helixon::kHeaderBytes + length + 1);
    return true;
}

inline bool exchangeFrame(int fd, std::uint16_t type, const std::string& payload, std::string& reply,
                          clock::time_point deadline) {
    if (!sendAll(fd, frame(type, payload))) return false;
    std::string buffered;
    while (!takeFrame(buffered, reply))
        if (!receiveSome(fd, buffered, deadline)) return false;
    return true;
}

} // namespace detail

inline answer loginV1(int port, const std::string& login, const std::string& password, const char* from = nullptr,
                      double limitSeconds = 10) {
    answer a;
    const auto start = detail::clock::now();
    const auto deadline = start + std::chrono::duration_cast<detail::clock::duration>(std::chrono::duration<double>(limitSeconds));
    const int fd = apiTest::connectLoopback(port, from);
    if (fd < 0) return a;
    if (detail::sendAll(fd, login + ":" + password + "\r\n")) {
        while (a.reply.find("\r\n\r\n") == std::string::npos && a.reply != "invalid password\r\n")
            if (!detail::receiveSome(fd, a.reply, deadline)) break;
    }
    a.seconds = std::chrono::duration<double>(detail::clock::now() - start).count();
    a.granted = a.reply.compare(0, 3, "OK2") == 0 && a.reply.find("\r\n\r\n") != std::string::npos;
    a.answered = a.granted || a.reply == "invalid password\r\n";
    ::close(fd);
    return a;
}

inline answer loginV2(int port, const std::string& login, const std::string& password, bool cipher,
                      const char* from = nullptr, double limitSeconds = 10) {
    answer a;
    const auto start = detail::clock::now();
    const auto deadline = start + std::chrono::duration_cast<detail::clock::duration>(std::chrono::duration<double>(limitSeconds));
    const int fd = apiTest::connectLoopback(port, from);
    if (fd < 0) return a;
    std::vector<std::uint8_t> key;
    bool ready = true;
    if (cipher) {
        std::string reply;
        ready = detail::exchangeFrame(fd, helixon::CIPHER, std::string("2.1", 4), reply, deadline) &&
                reply.compare(0, 4, "ACK:") == 0;
        if (ready) key.assign(reply.begin() + 4, reply.end());
        a.reply = reply;
    }
    if (ready) {
        const std::string text = helixon::loginText(cipher, 0, login, password, key);
        if (detail::exchangeFrame(fd, helixon::AUTHENTICATIONREQUEST, text + '\0', a.reply, deadline)) {
            a.answered = true;
            a.granted = a.reply.compare(0, 3, "ACK") == 0;
        }
    }
    a.seconds = std::chrono::duration<double>(detail::clock::now() - start).count();
    ::close(fd);
    return a;
}

} // namespace djProbe
