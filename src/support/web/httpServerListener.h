#pragma once
// One listening socket of the admin HTTP server, stepped by the runner thread
// as a state machine: it accepts clients, steps their connections and queues
// the requests of queued paths for the application, which waits on
// requestEvent, drains the queue and answers each entry once.

#include "support/acceptBackoff.h"
#include "support/connectionSlots.h"
#include "support/logLimit.h"
#include "support/requestPacing.h"
#include "support/socketOps.h"
#include "support/sync.h"
#include "support/web/httpServerHandlers.h"
#include "support/web/httpServerRequest.h"
#include "support/web/timeSlicer.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

class httpServer_Connection;

// What a client may send before it is answered; over a limit its connection
// is closed without a reply.
struct httpServerLimits {
    std::size_t headBytes = 16 * 1024;   // request line and header lines, blank line included
    std::size_t bodyBytes = 1024 * 1024; // counted or chunked body
    int idleMs = 30000;                  // no byte received or sent while the client is waited for
    // From its accept (or the end of the previous reply) to the whole
    // request, however the client trickles it.
    int requestMs = connectionSlots::defaultHeadLimitMs;
    // Open connections per listener; at the cap the one that has waited
    // longest for its request is closed for the new one.
    std::size_t connections = 64;
    int retryPauseMs = 1000;             // between attempts to reopen a failed listening socket
    // Requests one address may start, a second and at once (requestPacing.h).
    double requestsPerSecond = requestPacing::defaultPerSecond;
    double requestBurst = requestPacing::defaultBurst;
    std::string name = "HTTP server";    // in the log lines, before " port N"
};

// Four parts at '.', each "*" or compared as text. Throws "Bad address format
// being tested against white or black list." or "Bad address format in white
// or black list.".
bool addressMatchesPattern(const std::string& address, const std::string& pattern);

class httpServer_SocketListener {
public:
    typedef fsmMessage message_t;
    typedef std::vector<std::string> patternList;

    // Paths are compared exactly with the request's path; each add replaces
    // the path's earlier handler.
    void addQueuedPath(const std::string& path, int tag);
    void addCallbackPath(const std::string& path, httpServer_Callback callback, int userData);
    void addFilePath(const std::string& path, const std::string& contentType, const uniString::utf8& fileName);
    void addContentPath(const std::string& path, const std::string& contentType, const std::string& content);
    void addHandoffPath(const std::string& path, httpServer_Handoff handoff, int userData);
    void removePath(const std::string& path);
    void setDefaultQueued(int tag);
    void setDefaultCallback(httpServer_Callback callback, int userData);
    void setDefaultFile(const std::string& contentType, const std::string& fileName);
    void setDefaultContent(const std::string& contentType, const std::string& content);

    void queueRequest(const refPtr<httpServer_RequestEntry>& entry);
    // Runner thread, from the connection: its request is complete and out
    // of the time limit; it waits for a request (betweenRequests: the next
    // one on a kept connection, owed only once it begins); the next one
    // began; it lingers after its last reply.
    void requestComplete(const httpServer_Connection* c);
    void waitingForRequest(const httpServer_Connection* c, bool betweenRequests);
    void requestBegun(const httpServer_Connection* c);
    void lingering(const httpServer_Connection* c);
    // A request of the address begins: whether it is its turn (else when it is).
    bool admitRequest(const std::string& address, std::int64_t nowMs, std::int64_t& retryAtMs);
    bool hasRequests();
    // Oldest first; empty when nothing is queued.
    refPtr<httpServer_RequestEntry> popRequest();
    // Auto-reset: one wake may stand for several queued entries.
    event& requestEvent() noexcept { return m_requestEvent; }

    const socketOps::endpoint& endpoint() const noexcept { return m_endpoint; }
    const httpServerLimits& limits() const noexcept { return m_limits; }
    httpServer_PathHandlerTable& handlers() noexcept { return m_handlers; }
    // Of the listening socket; socketOps' runtime_error when it is closed.
    void localAddress(socketOps::endpoint& local) const;

    // Runner thread, or before the listener is added.
    void createSocket();
    void setNonblock(bool on);
    void closeSocket() noexcept;
    void recreateSocket();

    bool isWhiteListed(const std::string& address);
    bool isBlackListed(const std::string& address);

    trigger initialState(const message_t& m);
    trigger acceptWaitState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger abortState(const message_t& m);

protected:
    // The socket is opened when the listener is added to a runner.
    httpServer_SocketListener(const socketOps::endpoint& endpoint, const patternList& whiteList,
                              const patternList& blackList, const httpServerLimits& limits = httpServerLimits());
    httpServer_SocketListener(int port, const std::string& address, const patternList& whiteList,
                              const patternList& blackList, const httpServerLimits& limits = httpServerLimits());
    // Closes the listening socket and every connection's socket.
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener&) = delete;
    httpServer_SocketListener& operator=(const httpServer_SocketListener&) = delete;

private:
    void sliceConnections(trigger& waits);
    bool acceptOne(trigger& t);
    // Closes and drops the connection with that key.
    void dropConnection(connectionSlots::key k);

    httpServer_PathHandlerTable m_handlers;
    const socketOps::endpoint m_endpoint;
    // Changed on the runner thread only; localAddress reads it from others.
    std::atomic<socketOps::tSOCKET> m_listenSocket{socketOps::INVALID_SOCKET};
    WEX_namespace::mutex m_listsLock;
    const patternList m_whiteList;
    const patternList m_blackList;
    WEX_namespace::mutex m_queueLock;
    std::deque<refPtr<httpServer_RequestEntry>> m_requestQueue;
    event m_requestEvent{false};
    std::vector<refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>> m_connections;
    const httpServerLimits m_limits;
    std::int64_t m_retryAt = 0; // errorState: steadyMilliseconds() of the next attempt
    acceptBackoff m_acceptBackoff;
    connectionSlots m_slots;    // keyed by the httpServer_Connection
    limitedLog m_pacingLog;
    requestPacing m_pacing;
};

typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> httpServer_ListenerMachine;
