#pragma once
// Real loopback sockets for the socket tests, built on the system calls
// directly so that the code under test never checks itself.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace socketTest {

// Closes its descriptor on destruction.
class scopedFd {
public:
    explicit scopedFd(int fd = -1) : m_fd(fd) {}
    ~scopedFd() { reset(); }
    scopedFd(const scopedFd&) = delete;
    scopedFd& operator=(const scopedFd&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

inline sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

inline int boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

// A socket bound to 127.0.0.1 and a port the system picks.
inline int bindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = boundPort(fd);
    return fd;
}

inline int listenLoopback(int& port, int rcvbuf = 0) {
    int fd = bindLoopback(port);
    if (fd < 0) return -1;
    // set before accept so the accepted socket inherits it
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected pair over loopback; small buffers when asked, so that a send
// fills them quickly.
inline bool connectedPair(scopedFd& client, scopedFd& server, int bufferBytes = 0) {
    int port = 0;
    scopedFd listener(listenLoopback(port, bufferBytes));
    if (listener.get() < 0) return false;
    client.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (client.get() < 0) return false;
    if (bufferBytes > 0) ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in sa = loopback(port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    server.reset(::accept(listener.get(), nullptr, nullptr));
    return server.get() >= 0;
}

// Lets the process hold descriptors up to at least n; false when the hard
// limit forbids it.
inline bool allowDescriptorsUpTo(rlim_t n) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < n) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
        rl.rlim_cur = n;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    }
    return true;
}

// A duplicate of fd at the lowest free number from `atLeast` up.
inline int dupHigh(int fd, int atLeast) { return ::fcntl(fd, F_DUPFD, atLeast); }

inline bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// What f writes to standard output through stdio.
inline std::string captureStdout(const std::function<void()>& f) {
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    if (!tmp) return "(no temp file)";
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

} // namespace socketTest
