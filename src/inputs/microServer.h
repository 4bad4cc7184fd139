#pragma once
// The TCP listeners of the live inputs. Each listening port is served by one
// microServer on a thread of its own; every accepted connection gets a
// microProtocol that the server steps again and again on that thread until
// it answers done. A protocol never blocks: each step does what the
// non-blocking socket allows and says what it waits for. The server then
// waits in one poll for those sockets, its listening socket and a wake pipe.
//
// Each runs as Tthread<X>: the owner (main thread) constructs it (listening
// starts), starts it, calls stop, joins it, then deletes it.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "support/acceptBackoff.h"
#include "support/connectionSlots.h"
#include "support/socketHandle.h"
#include "support/thread.h"

// What one protocol step waits for before the next.
struct stepResult {
    bool wantRead = false;
    bool wantWrite = false;
    bool done = false;  // the server closes the socket and deletes the protocol
    std::int32_t delaySeconds = 0;
    std::int32_t delayMicroseconds = 0;

    void setRead() noexcept { *this = stepResult(); wantRead = true; }
    void setWrite() noexcept { *this = stepResult(); wantWrite = true; }
    void setDone() noexcept { *this = stepResult(); done = true; }
    void setRunAgain() noexcept { *this = stepResult(); delayMicroseconds = 1; }
};

// One connection's protocol. Stepped only on its listener's thread; it never
// closes the socket, which the listener owns. A step must not throw.
class microProtocol {
public:
    virtual ~microProtocol() = default;
    virtual stepResult operator()(int socket) = 0;
    // Whether the client has sent its whole login or request. Until it has,
    // the listener closes the connection loginLimitMs after its accept, or
    // earlier to make room for a new one when the listener is full.
    virtual bool loginComplete() const noexcept = 0;
};

class microServer : private stopWaker {
public:
    // Connections served at once. When all are taken, the one that has
    // waited longest without completing its login, of the address that
    // holds the most such connections, is closed for a new one; when every
    // one has logged in, further ones wait in the listen queue.
    static const std::size_t maxConnections = 32;
    // Connections without a complete login one address may hold: a new one
    // from an address that holds as many takes the place of its oldest.
    static const std::size_t maxWaitingPerAddress = 4;
    // How long a connection may take to complete its login, from its accept.
    static const int loginLimitMs = connectionSlots::defaultHeadLimitMs;

    // Opens the listening socket on every local address; throws
    // "Error opening port N because ..." or "microServer error creating stop
    // signal pipe". maxWaitSeconds caps one wait (-1: no cap). kind names
    // the listener in the log ("version-1 DJ port") and waitedFor what its
    // clients must send ("login").
    microServer(int port, int maxWaitSeconds, const std::string& kind, const std::string& waitedFor);
    virtual ~microServer();
    microServer(const microServer&) = delete;
    microServer& operator=(const microServer&) = delete;

    // The thread body: passes until stop or the stop flag; returns 0.
    int operator()();
    // Any thread; wakes the wait at once. The owner joins afterwards.
    void stop() noexcept;

    int port() const noexcept { return m_port; }
    // The port actually bound (differs from port() when that was 0).
    int boundPort() const noexcept;

protected:
    // A new protocol for an accepted connection (listener thread).
    virtual microProtocol* createProtocol(const std::string& address, int port) = 0;

private:
    void wakeForStop() noexcept override { wake(); }
    void wake() noexcept;
    // The listening socket on every local address, non-blocking.
    static int openListener(int port);
    // Accepts one pending connection; false when none was taken.
    bool checkForNewConnections();
    // Closes the connection and deletes its protocol; unknown ones are
    // ignored. reset: with a reset rather than the orderly end.
    void closeConnection(microProtocol* protocol, bool reset = false);
    // Makes room for a new connection from address: closes the connection
    // the slots choose, once what its client has sent is read. False when
    // every slot holds a logged-in client.
    bool makeRoomFor(const std::string& address, std::int64_t nowMs);
    // Steps a connection chosen to make room while its client's bytes are
    // there, so that a login that has arrived is answered rather than lost;
    // false when it ended meanwhile (it is then closed).
    bool catchUp(microProtocol* protocol);
    // The wait of one pass in milliseconds (-1: none) for the protocols'
    // largest delay, shortened to the next login deadline or end of an
    // accept pause.
    int passTimeoutMs(std::int32_t delaySeconds, std::int32_t delayMicroseconds, std::int64_t nowMs) const;

    std::atomic<bool> m_stop{false};
    int m_stopPipe[2] = {-1, -1};
    std::map<microProtocol*, socketHandle> m_protocols;  // owns both
    const int m_port;
    socketHandle m_listenSocket;
    const int m_maxWaitSeconds;
    connectionSlots m_slots;        // login deadlines and the choice at the cap
    acceptBackoff m_acceptBackoff;  // the pause after a failed accept
};

// Protocol kinds of the DJ listeners.
class djProtocolVantor;  // version 1, on djport + 1
class djProtocolHlx;     // version 2, on djport2

template <class Protocol>
class djConnection;

template <>
class djConnection<djProtocolVantor> : public microServer {
public:
    explicit djConnection(int port) : microServer(port, 1, "version-1 DJ port", "login") {}

protected:
    microProtocol* createProtocol(const std::string& address, int port) override;
};

template <>
class djConnection<djProtocolHlx> : public microServer {
public:
    explicit djConnection(int port) : microServer(port, 1, "version-2 DJ port", "login") {}

protected:
    microProtocol* createProtocol(const std::string& address, int port) override;
};

// The Flash policy listener on flashpolicyserverport.
class flashPolicyServer : public microServer {
public:
    explicit flashPolicyServer(int port) : microServer(port, 1, "Flash policy port", "request") {}

protected:
    microProtocol* createProtocol(const std::string& address, int port) override;
};
