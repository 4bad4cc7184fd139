#pragma once
// Free functions over IPv4 TCP socket descriptors. Plain forms return the
// system's result and leave errno for lastError()/lastErrorText(); the THROW
// forms throw std::runtime_error with a sentence naming what failed.
// Addresses are dotted IPv4 text, ports host-order integers. No state of its
// own: callable from any thread, one thread per socket at a time.

#include "support/web/sock.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace socketOps {

typedef int tSOCKET;
const tSOCKET INVALID_SOCKET = -1; // from socket creation and accept
const int SOCKET_ERROR = -1;       // from the other plain operations

// A TCP endpoint; an empty address binds to every local address.
struct endpoint {
    std::string m_address;
    int m_port = 0;

    endpoint() = default;
    endpoint(const std::string& address, int port) : m_address(address), m_port(port) {}

    bool operator==(const endpoint& o) const { return m_port == o.m_port && m_address == o.m_address; }
    bool operator!=(const endpoint& o) const { return !(*this == o); }
};

// "address:port", the form every message uses.
std::string endpointToString(const endpoint& e);
std::ostream& operator<<(std::ostream& os, const endpoint& e);

// Bytes waiting to be sent; sendBuffer advances m_sent.
struct outBuffer {
    std::vector<std::uint8_t> m_data;
    std::size_t m_sent = 0;
};

// Error texts
int lastError() noexcept;
std::string errorString(int error); // strerror text, else "error code N"
std::string lastErrorText();

// Socket life
tSOCKET createTCPSocket() noexcept;
tSOCKET createTCPSocketTHROW();
int close(tSOCKET s) noexcept; // shutdown both ways, then close
tSOCKET closeAndInvalidate(tSOCKET& s) noexcept;
int setNonblock(tSOCKET s, bool on) noexcept;
int setNonblockTHROW(tSOCKET s, bool on);

// Addresses and connections
int bind(tSOCKET s, int port, const std::string& address) noexcept;
int bind(tSOCKET s, const endpoint& e) noexcept;
int bindTHROW(tSOCKET s, int port, const std::string& address);
int bindTHROW(tSOCKET s, const endpoint& e);
int listenTHROW(tSOCKET s, int backlog);

tSOCKET accept(tSOCKET listening, std::string& address, int& port) noexcept;
tSOCKET accept(tSOCKET listening, endpoint& peer) noexcept;
// nonBlocking: "nothing to accept now" (EAGAIN, EPROTO, ECONNABORTED, EINTR)
// returns INVALID_SOCKET instead of throwing.
tSOCKET acceptTHROW(tSOCKET listening, std::string& address, int& port, bool nonBlocking);
tSOCKET acceptTHROW(tSOCKET listening, endpoint& peer, bool nonBlocking);

int connect(tSOCKET s, const std::string& address, int port) noexcept;
int connect(tSOCKET s, const endpoint& e) noexcept;
int connectTHROW(tSOCKET s, const std::string& address, int port);
int connectTHROW(tSOCKET s, const endpoint& e);
// One look at a connecting socket, waiting at most a microsecond:
// 0 failed (errorText says why), 1 still connecting, 2 connected.
int connectResult(tSOCKET s, std::string& errorText);

int peerAddress(tSOCKET s, std::string& address, int& port) noexcept;
int peerAddress(tSOCKET s, endpoint& peer) noexcept;
int peerAddressTHROW(tSOCKET s, std::string& address, int& port);
int peerAddressTHROW(tSOCKET s, endpoint& peer);
int localAddress(tSOCKET s, std::string& address, int& port) noexcept;
int localAddress(tSOCKET s, endpoint& local) noexcept;
int localAddressTHROW(tSOCKET s, std::string& address, int& port);
int localAddressTHROW(tSOCKET s, endpoint& local);

// Names (IPv4 results only). Text of digits and dots alone never reaches the
// resolver: a valid address comes back unchanged, anything else fails.
// Results are getaddrinfo/getnameinfo codes, 0 on success.
int resolve(std::string& address, const std::string& host, int port);
std::string resolve(const std::string& host, int port); // "" on failure
std::string resolveTHROW(const std::string& host, int port);
int hostName(const std::string& host, int port, std::string& name);
int hostName(const endpoint& e, std::string& name);
int hostNameTHROW(const std::string& host, int port, std::string& name);
int hostNameTHROW(const endpoint& e, std::string& name);

// Sending: 1 when every byte is out, 0 when the socket would block first
// (call again later to go on). Throws "Connection closed by peer" or
// "Socket error N".
int sendBuffer(tSOCKET s, outBuffer& buffer);

// The one readiness wait for descriptors (see sock_wait): no limit on
// descriptor numbers. timeoutMicroseconds < 0 waits without limit.
typedef sock_wait_entry waitEntry;
const int WAIT_READ = SOCK_WAIT_READ;
const int WAIT_WRITE = SOCK_WAIT_WRITE;
const int WAIT_EXCEPT = SOCK_WAIT_EXCEPT;
const int WAIT_INVALID = SOCK_WAIT_INVALID;
int waitForSockets(std::vector<waitEntry>& entries, long long timeoutMicroseconds) noexcept;

} // namespace socketOps
