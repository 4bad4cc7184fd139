/*
 * Wraps the IPv4 socket calls so that addresses travel as text and ports as host-order integers.
 * toSockaddr and fromSockaddr convert between that form and sockaddr_in, and lookup does the same
 * for host names. The plain operations report failure through their result and errno, or through a
 * resolver code for names. The THROW forms mostly call their plain twin and turn that failure into
 * an exception, so errno has to be read before another call replaces it. Nothing is kept between
 * calls except what the caller holds, such as the send position in an outBuffer.
 */
#include "support/socketOps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ostream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace socketOps {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* strerrorText(const char* result, const char*) { return result; }
// Overload resolution on strerror_r's return type picks the matching form at compile time. A
// failed XSI call gives null here, which errorString turns into its numeric text.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

// The text form of an address and a port, as every message prints it.
std::string addressAndPort(const std::string& address, int port) {
    return address + ":" + std::to_string(port);
}

// Dotted text in the forms inet_addr() takes. Unlike inet_addr(), bad text is
// an error rather than 255.255.255.255, and a port that does not fit in 16
// bits is refused instead of wrapping onto another one.
bool toSockaddr(const std::string& address, int port, bool emptyIsAny, sockaddr_in& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // The range test comes before the cast: 65616 cast to 16 bits would otherwise silently become
    // port 80.
    if (port < 0 || port > 65535) return false;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Empty text means every local address when binding, but a connection needs a real target. The
    // caller's emptyIsAny decides, so connect refuses an empty address and bind accepts it.
    if (address.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return emptyIsAny;
    }
    if (address.find('\0') != std::string::npos) return false;
    return inet_aton(address.c_str(), &sa.sin_addr) != 0;
}

void fromSockaddr(const sockaddr_in& sa, std::string& address, int& port) {
    char text[INET_ADDRSTRLEN] = {0};
    // inet_ntop gives inet_ntoa's text without its shared buffer
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(sa.sin_port);
}

bool digitsAndDots(const std::string& host) {
    // Empty text is not numeric, although the loop below would accept it; lookup therefore hands
    // an empty host to the resolver.
    if (host.empty()) return false;
    for (char c : host)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// The first IPv4 address of host, with the port, or a resolver code.
int lookup(const std::string& host, int port, sockaddr_in& sa) {
    // Zeroing leaves sin_family different from AF_INET, which the last line of this function uses
    // to tell whether an address was really copied in.
    std::memset(&sa, 0, sizeof sa);
    if (digitsAndDots(host)) {
        // Numbers never go to the name service; they are an address or nothing.
        if (port < 0 || port > 65535 || inet_aton(host.c_str(), &sa.sin_addr) == 0) return EAI_NONAME;
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Restricting the family to IPv4 keeps results fitting a sockaddr_in; one socket type avoids
    // the same address being listed once per protocol.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    addrinfo* result = nullptr;
    // Port 0 means the caller has no port to give, so no service is passed and the port in the
    // result stays 0. Any other port goes in as decimal text and comes back in network order.
    const int rc = getaddrinfo(host.c_str(), port == 0 ? nullptr : service.c_str(), &hints, &result);
    if (rc != 0) return rc;
    if (result == nullptr) return EAI_NONAME;
    // Only the first list entry is used. It is copied out before freeaddrinfo releases the list;
    // an entry without a full IPv4 address leaves sa zeroed, and the family test below then
    // reports EAI_NONAME.
    if (result->ai_addr && result->ai_addrlen >= sizeof(sockaddr_in))
        std::memcpy(&sa, result->ai_addr, sizeof(sockaddr_in));
    freeaddrinfo(result);
    return sa.sin_family == AF_INET ? 0 : EAI_NONAME;
}

std::string resolverText(int code) {
    const char* text = gai_strerror(code);
    return text ? text : "error code " + std::to_string(code);
}

} // namespace

std::string endpointToString(const endpoint& e) { return addressAndPort(e.m_address, e.m_port); }

std::ostream& operator<<(std::ostream& os, const endpoint& e) { return os << endpointToString(e); }

// --- error texts ---

int lastError() noexcept { return errno; }

std::string errorString(int error) {
    char buffer[256] = {0};
    const char* text = strerrorText(strerror_r(error, buffer, sizeof buffer), buffer);
    // An unknown number may give no text or empty text; the fallback keeps messages from ending in
    // nothing, for example "error code 9999".
    if (text == nullptr || *text == '\0') return "error code " + std::to_string(error);
    return text;
}

std::string lastErrorText() { return errorString(errno); }

// --- socket life ---

// Close-on-exec, here and in accept: playlist commands must not inherit sockets.
tSOCKET createTCPSocket() noexcept { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

tSOCKET createTCPSocketTHROW() {
    const tSOCKET s = createTCPSocket();
    if (s == INVALID_SOCKET)
        throw std::runtime_error("socketOps::createTCPSocketTHROW() - Could not create socket because " +
                                 lastErrorText());
    return s;
}

int close(tSOCKET s) noexcept {
    ::shutdown(s, SHUT_RDWR);
    // The result of shutdown is ignored because it fails with ENOTCONN on a socket that was never
    // connected, such as a listening one. Only the close decides what the caller sees.
    return ::close(s);
}

// Does nothing on INVALID_SOCKET, so a second call on the same variable cannot close a descriptor
// number the system has meanwhile given to someone else. The constant result lets a caller assign
// it directly.
tSOCKET closeAndInvalidate(tSOCKET& s) noexcept {
    if (s != INVALID_SOCKET) {
        close(s);
        s = INVALID_SOCKET;
    }
    return INVALID_SOCKET;
}

int setNonblock(tSOCKET s, bool on) noexcept {
    // The flags are read first and written back with one bit changed, since F_SETFL replaces the
    // whole set and would drop others such as O_APPEND.
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return SOCKET_ERROR;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) < 0 ? SOCKET_ERROR : 0;
}

int setNonblockTHROW(tSOCKET s, bool on) {
    const int rc = setNonblock(s, on);
    if (rc == SOCKET_ERROR)
        throw std::runtime_error("socketOps::setNonblockTHROW() - Could not get socket flags because " +
                                 lastErrorText());
    return rc;
}

// --- addresses and connections ---

int bind(tSOCKET s, int port, const std::string& address) noexcept {
    sockaddr_in sa;
    // Bad text or a bad port never reaches the system, so errno is set by hand; otherwise
    // bindTHROW would print the reason of some earlier failure. Port 0 is accepted and lets the
    // system choose one, which localAddress can then report.
    if (!toSockaddr(address, port, true, sa)) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    return ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int bind(tSOCKET s, const endpoint& e) noexcept { return bind(s, e.m_port, e.m_address); }

int bindTHROW(tSOCKET s, int port, const std::string& address) {
    const int rc = bind(s, port, address);
    if (rc == SOCKET_ERROR)
        throw std::runtime_error("Could not bind to " + addressAndPort(address, port) + " because " +
                                 lastErrorText());
    return rc;
}

int bindTHROW(tSOCKET s, const endpoint& e) {
    const int rc = bind(s, e);
    if (rc == SOCKET_ERROR)
        throw std::runtime_error("Could not bind to " + endpointToString(e) + " because " + lastErrorText());
    return rc;
}

int listenTHROW(tSOCKET s, int backlog) {
    const int rc = ::listen(s, backlog);
    if (rc != 0) throw std::runtime_error("Could not call listen() on socket because " + lastErrorText());
    return rc;
}

tSOCKET accept(tSOCKET listening, std::string& address, int& port) noexcept {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    // accept4 sets close-on-exec in the same step as the accept, leaving no moment in which
    // another thread's fork and exec could inherit the new socket. O_NONBLOCK is not taken over
    // from the listening socket on Linux, so a caller needing it must call setNonblock.
    const tSOCKET s = ::accept4(listening, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (s < 0) return INVALID_SOCKET;
    // The address and port are written only on success; after a failure they keep the caller's old
    // values.
    fromSockaddr(sa, address, port);
    return s;
}

tSOCKET accept(tSOCKET listening, endpoint& peer) noexcept { return accept(listening, peer.m_address, peer.m_port); }

tSOCKET acceptTHROW(tSOCKET listening, std::string& address, int& port, bool nonBlocking) {
    const tSOCKET s = accept(listening, address, port);
    if (s != INVALID_SOCKET) return s;
    // errno is saved at once because building the message strings below may change it.
    const int error = errno;
    if (!nonBlocking) throw std::runtime_error(errorString(error));
    // These mean that no connection is there to take now, or that the waiting one vanished before
    // it was accepted. The listening socket is still good, so a non-blocking caller just tries
    // again after its next wait. With nonBlocking false the same errors throw.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EPROTO || error == ECONNABORTED || error == EINTR)
        return INVALID_SOCKET;
    throw std::runtime_error("Could not call accept() on socket because " + errorString(error));
}

tSOCKET acceptTHROW(tSOCKET listening, endpoint& peer, bool nonBlocking) {
    return acceptTHROW(listening, peer.m_address, peer.m_port, nonBlocking);
}

int connect(tSOCKET s, const std::string& address, int port) noexcept {
    sockaddr_in sa;
    // An empty address is refused here, unlike in bind, and gives EINVAL. On a non-blocking socket
    // the usual outcome of the call below is SOCKET_ERROR with EINPROGRESS, which connectResult
    // then follows up; connectTHROW would throw on it.
    if (!toSockaddr(address, port, false, sa)) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    return ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int connect(tSOCKET s, const endpoint& e) noexcept { return connect(s, e.m_address, e.m_port); }

int connectTHROW(tSOCKET s, const std::string& address, int port) {
    const int rc = connect(s, address, port);
    if (rc == SOCKET_ERROR)
        throw std::runtime_error("Could not connect to " + addressAndPort(address, port) + " because " +
                                 lastErrorText());
    return rc;
}

int connectTHROW(tSOCKET s, const endpoint& e) {
    const int rc = connect(s, e);
    if (rc == SOCKET_ERROR)
        throw std::runtime_error("Could not connect to " + endpointToString(e) + " because " + lastErrorText());
    return rc;
}

int connectResult(tSOCKET s, std::string& errorText) {
    // A finished connection attempt shows as writable and a failed one may show as readable,
    // writable or exceptional, so all three are asked for. Readiness alone does not prove success;
    // the checks below decide.
    waitEntry entry = {s, WAIT_READ | WAIT_WRITE | WAIT_EXCEPT, 0};
    const int n = sock_wait(&entry, 1, 1);
    // No readiness within the microsecond means the handshake is still under way. errorText is
    // left alone in this case and on success.
    if (n == 0) return 1;
    if (n < 0) {
        errorText = lastErrorText();
        return 0;
    }
    if (entry.ready & WAIT_EXCEPT) {
        errorText = "Connect failure";
        return 0;
    }
    if (!(entry.ready & (WAIT_READ | WAIT_WRITE))) {
        errorText = "Impossible connection failure";
        return 0;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    // SO_ERROR holds the outcome of the asynchronous connect. Reading it also clears it, so the
    // reason for a failure, such as ECONNREFUSED, is available to the first call only.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        errorText = lastErrorText();
        return 0;
    }
    if (pending != 0) {
        errorText = errorString(pending);
        return 0;
    }
    // A socket whose connect() failed at once (no route, say) has no pending
    // error left and polls as ready: only a peer proves the connection.
    sockaddr_in sa;
    socklen_t saLen = sizeof sa;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &saLen) != 0) {
        errorText = lastErrorText();
        return 0;
    }
    return 2;
}

int peerAddress(tSOCKET s, std::string& address, int& port) noexcept {
    // Cleared before the query, so that a failure leaves an empty address and port 0 rather than a
    // previous peer. localAddress differs: it leaves its outputs untouched on failure.
    address.clear();
    port = 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return SOCKET_ERROR;
    fromSockaddr(sa, address, port);
    return 0;
}

int peerAddress(tSOCKET s, endpoint& peer) noexcept { return peerAddress(s, peer.m_address, peer.m_port); }

int peerAddressTHROW(tSOCKET s, std::string& address, int& port) {
    if (peerAddress(s, address, port) != 0) throw std::runtime_error(lastErrorText());
    return 0;
}

int peerAddressTHROW(tSOCKET s, endpoint& peer) { return peerAddressTHROW(s, peer.m_address, peer.m_port); }

int localAddress(tSOCKET s, std::string& address, int& port) noexcept {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return SOCKET_ERROR;
    fromSockaddr(sa, address, port);
    return 0;
}

int localAddress(tSOCKET s, endpoint& local) noexcept { return localAddress(s, local.m_address, local.m_port); }

int localAddressTHROW(tSOCKET s, std::string& address, int& port) {
    if (localAddress(s, address, port) != 0) throw std::runtime_error(lastErrorText());
    return 0;
}

int localAddressTHROW(tSOCKET s, endpoint& local) { return localAddressTHROW(s, local.m_address, local.m_port); }

// --- names ---

int resolve(std::string& address, const std::string& host, int port) {
    address.clear();
    sockaddr_in sa;
    const int rc = lookup(host, port, sa);
    if (rc != 0) return rc;
    if (digitsAndDots(host)) {
        address = host; // as given, not rewritten
    } else {
        int ignored = 0;
        fromSockaddr(sa, address, ignored);
    }
    return 0;
}

std::string resolve(const std::string& host, int port) {
    std::string address;
    // The code is dropped on purpose: address was cleared first and is filled only on success, so
    // a failure returns the empty string.
    resolve(address, host, port);
    return address;
}

std::string resolveTHROW(const std::string& host, int port) {
    std::string address;
    const int rc = resolve(address, host, port);
    if (rc != 0) throw std::runtime_error(resolverText(rc));
    return address;
}

int hostName(const std::string& host, int port, std::string& name) {
    sockaddr_in sa;
    int rc = lookup(host, port, sa);
    if (rc != 0) return rc;
    char buffer[1025] = {0};
    // With no flags set, an address that has no name yields its numeric text and counts as
    // success, so name is not necessarily a real host name. It is written only when both steps
    // succeed.
    rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, buffer, sizeof buffer, nullptr, 0, 0);
    if (rc != 0) return rc;
    name = buffer;
    return 0;
}

int hostName(const endpoint& e, std::string& name) { return hostName(e.m_address, e.m_port, name); }

int hostNameTHROW(const std::string& host, int port, std::string& name) {
    const int rc = hostName(host, port, name);
    if (rc != 0) throw std::runtime_error(resolverText(rc));
    return 0;
}

int hostNameTHROW(const endpoint& e, std::string& name) { return hostNameTHROW(e.m_address, e.m_port, name); }

// --- sending ---

int sendBuffer(tSOCKET s, outBuffer& buffer) {
    // The size is taken once, so the data must not change during the call. An empty or fully sent
    // buffer returns 1 without touching the socket.
    const std::size_t size = buffer.m_data.size();
    // m_sent beyond the end would make the count below wrap
    while (buffer.m_sent < size) {
        // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, never kill
        // the process, even on a thread that did not block SIGPIPE
        const ssize_t n = ::send(s, buffer.m_data.data() + buffer.m_sent, size - buffer.m_sent, MSG_NOSIGNAL);
        if (n > 0) {
            // The kernel may take only part. With 10 bytes and a send of 4, m_sent becomes 4 and
            // the loop offers the remaining 6; if that would block, 0 is returned and the next
            // call resumes at byte 4. The data is never erased here, so reusing the buffer means
            // resetting m_sent too.
            buffer.m_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) throw std::runtime_error("Connection closed by peer");
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        throw std::runtime_error("Socket error " + std::to_string(error));
    }
    return 1;
}

// --- waiting ---

int waitForSockets(std::vector<waitEntry>& entries, long long timeoutMicroseconds) noexcept {
    // The entries are updated in place: each one's ready field carries the outcome, as
    // connectResult reads it for its single entry.
    return sock_wait(entries.data(), entries.size(), timeoutMicroseconds);
}

} // namespace socketOps
