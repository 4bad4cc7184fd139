#pragma once
// A TCP port that is free on every local address right now, for components
// that take a port number and bind it themselves (there is a small window in
// which another program could take it; below the kernel's own range no
// connect is handed it in that window).

#include <arpa/inet.h>
#include <fstream>
#include <random>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testPorts {

// A free port above `atLeast` that the kernel picked from its own range, or 0
// when none was found.
inline int kernelPickedTcpPort(int atLeast = 1024) {
    for (int tries = 0; tries < 100; ++tries) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof sa;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        ::close(fd);
        if (port > atLeast) return port;
    }
    return 0;
}

// The lowest port the kernel hands out by itself (to a bind to port 0 or a connect).
inline int ephemeralPortFloor() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    return low;
}

// The first of `count` consecutive ports that are all free right now, above
// `atLeast`, or 0 when none was found: for components that bind a port and
// the ones after it (the DJ listener takes djport + 1). Taken below the
// kernel's own range where there is room, so that no program on the machine
// is handed it by the kernel before the component binds it.
inline int freeTcpPortRun(int count, int atLeast = 1024) {
    std::random_device seed;
    std::mt19937 pick(seed());
    const int floor = ephemeralPortFloor();
    for (int tries = 0; tries < 100; ++tries) {
        int first = 0;
        if (floor - count > atLeast + 1)
            first = std::uniform_int_distribution<int>(atLeast + 1, floor - count)(pick);
        else
            first = kernelPickedTcpPort(atLeast);
        if (first == 0 || first + count - 1 > 65535) continue;
        bool allFree = true;
        for (int port = first; port < first + count && allFree; ++port) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return 0;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            allFree = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
        }
        if (allFree) return first;
    }
    return 0;
}

// A free port above `atLeast`, or 0 when none was found; taken below the
// kernel's own range where there is room, like a run.
inline int freeTcpPort(int atLeast = 1024) { return freeTcpPortRun(1, atLeast); }

} // namespace testPorts
