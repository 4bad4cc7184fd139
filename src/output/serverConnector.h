#pragma once
// Opens the TCP connections of the server output without ever blocking the
// calling thread for more than a second at a time: the name lookup runs on a
// thread of its own and the connect is non-blocking, both waited for in steps
// that test the stop flag, each with a time limit.
//
// One connector per broadcaster or title sender; used by that object's
// thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "support/socketHandle.h"

class serverConnector {
public:
    enum outcome { connected, resolveFailed, connectFailed, stopped };

    serverConnector();
    // Joins a lookup still running; the system resolver gives up on its own
    // within its configured time-outs.
    ~serverConnector();
    serverConnector(const serverConnector&) = delete;
    serverConnector& operator=(const serverConnector&) = delete;

    // The dotted IPv4 address of host (which may already be one). A lookup
    // that has not answered within timeLimitSeconds is given up for this call
    // (resolveFailed); the next call waits for the same lookup again rather
    // than starting another.
    outcome resolve(const std::string& host, int timeLimitSeconds, std::string& address, std::string& reason);

    // Resolves host and connects a new non-blocking socket to port within
    // timeLimitSeconds (the lookup and the connect get that limit each).
    // connected: socketOut holds the open socket. Otherwise it holds none
    // and reason says why (stopped: the stop flag). A socket it held before
    // is closed first.
    outcome connect(const std::string& host, int port, int timeLimitSeconds, socketHandle& socketOut,
                    std::string& reason);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// Waits until the socket is readable (or writable, when forWrite) for at
// most ms; true when it is (an error or hang-up counts as ready).
bool waitForSocket(int socket, bool forWrite, int ms) noexcept;

// A host written as a dotted address (digits and dots only): it needs no lookup.
bool isDottedAddress(const std::string& host) noexcept;
// A socket call that failed only because it would have had to wait (or was interrupted).
bool wouldBlockError(int error) noexcept;
