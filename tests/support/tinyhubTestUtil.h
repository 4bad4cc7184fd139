#pragma once
// Clients for the C web server's tests: one request over 127.0.0.1 and the
// whole reply, read until the server closes.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/socketTestUtil.h"
#include "support/web/tinyhub.h"

namespace tinyhubTest {

using socketTest::scopedFd;

// A server on a port the system picks, destroyed with the object.
struct serverDeleter {
    void operator()(tinyhub_server* s) const { tinyhub_destroy(s); }
};
typedef std::unique_ptr<tinyhub_server, serverDeleter> serverPtr;

inline serverPtr makeServer(const char* user = "", const char* password = "", int limit = 16) {
    return serverPtr(tinyhub_create(0, limit, user, password, 128000));
}

// A connected client, or -1.
inline int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = socketTest::loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the peer closes (or resets), waiting at most `seconds`
// for each piece so that a broken server fails the test instead of hanging it.
inline std::string readToEnd(int fd, double seconds = 20) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return out + "<no end>";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline std::string exchange(int port, const std::string& request) {
    scopedFd fd(connectTo(port));
    if (fd.get() < 0) return "<no connection>";
    if (!sendAll(fd.get(), request)) return "<send failed>";
    return readToEnd(fd.get());
}

// The replies of the status table.
inline const std::string kAuthenticate = "WWW-authenticate: basic realm=\"Tinyhub\"\r\n";
inline const std::string k400 =
    "HTTP/1.0 400 Bad Request\r\n\r\n<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>";
inline const std::string k401 = "HTTP/1.0 401 Unauthorized\r\nServer: Tinyhub\r\n" + kAuthenticate +
                                "Content-type: text/html\r\n\r\n<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>"
                                "Unauthorized</BODY></HTML>";
inline const std::string k404 = "HTTP/1.0 404 Not Found: Tinyhub\r\n" + kAuthenticate +
                                "Content-type: text/html\r\n\r\n<HTML><HEAD><title>Request Not Found</title></HEAD>"
                                "<BODY>Request Not Found</BODY></HTML>";
inline const std::string k304 = "HTTP/1.0 304 Not Modified\r\n\r\n<HTML><HEAD><title>Resource Not Modified</title>"
                                "</HEAD><BODY>Resource Not Modified (Tinyhub)</BODY></HTML>";
inline const std::string k412 = "HTTP/1.0 412 Precondition Failed\r\n\r\n<HTML><HEAD><title>Request Precondition "
                                "Failed</title></HEAD><BODY>Request Precondtion Failed (Tinyhub)</BODY></HTML>";
inline const std::string k416 = "HTTP/1.0 416 Requested Range Not Satisfiable\r\n\r\n<HTML><HEAD><title>Not "
                                "Satisfiable</title></HEAD><BODY>Request Range Not Satisfiable (Tinyhub)</BODY></HTML>";
inline const std::string k503 = "HTTP/1.0 503 Service Unavailable\r\n\r\n<HTML><HEAD><title>Requested Service "
                                "Unavailable</title></HEAD><BODY>Service Unavailable (Tinyhub)</BODY></HTML>";

} // namespace tinyhubTest
