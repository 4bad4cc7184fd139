/*
 * Drives one listening socket and the clients accepted from it as a state machine that the runner
 * steps with messages. A time slice in acceptWaitState first steps the open connections and then
 * tries one accept; an exception there leads to errorState, which reopens the socket while the
 * connections go on, and an abort leads to abortState, which ends once the connections are gone.
 * m_connections owns the clients and m_slots keeps their time limits and the cap under the same
 * keys, so the two have to change together. Paths and the request queue are shared with the
 * application and have their own locks; the connections are touched without one.
 */
#include "support/web/httpServerListener.h"

#include "support/logTag.h"
#include "support/stringUtils.h"
#include "support/web/httpServerConnection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {

inline constexpr logTag kHttpServerTag{"[HTTPSERVER]"};

const char* const kCreateSocket = "void httpServer_SocketListener::createSocket()";

// With the default limits and port 8080 this gives "HTTP server port 8080".
std::string listenerName(const httpServerLimits& limits, const socketOps::endpoint& endpoint) {
    return limits.name + " port " + std::to_string(endpoint.m_port);
}

// The key is the address converted to httpServer_Connection, the same pointer type that
// requestComplete and its siblings receive, so both sides name the same slot.
connectionSlots::key slotKey(const refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>& c) {
    return static_cast<const httpServer_Connection*>(c.get());
}

// Descriptors must not leak into programs the process starts.
void setCloseOnExec(socketOps::tSOCKET s) noexcept {
    // The old flags are read first so that setting one keeps the others. This is best effort: on
    // failure the descriptor simply stays inheritable.
    const int flags = ::fcntl(s, F_GETFD);
    if (flags >= 0) ::fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}

// An empty list matches nothing. The search stops at the first match, and a malformed address or
// pattern met before that throws.
bool anyMatches(const std::vector<std::string>& patterns, const std::string& address) {
    for (const std::string& p : patterns)
        if (addressMatchesPattern(address, p)) return true;
    return false;
}

httpServer_PathHandler makeHandler(int kind, int tag) {
    httpServer_PathHandler h;
    h.kind = kind;
    h.tag = tag;
    return h;
}

httpServer_PathHandler makeHandler(int kind, const std::string& contentType, const std::string& data) {
    httpServer_PathHandler h;
    h.kind = kind;
    h.contentType = contentType;
    h.data = data;
    return h;
}

} // namespace

bool addressMatchesPattern(const std::string& address, const std::string& pattern) {
    const std::vector<std::string> a = tokenize(address, '.');
    if (a.size() != 4) throw std::runtime_error("Bad address format being tested against white or black list.");
    const std::vector<std::string> p = tokenize(pattern, '.');
    if (p.size() != 4) throw std::runtime_error("Bad address format in white or black list.");
    for (std::size_t i = 0; i < 4; ++i)
        if (p[i] != "*" && p[i] != a[i]) return false;
    return true;
}

// Opens no socket; that is left to createSocket. m_pacing is given m_pacingLog, so the log has to
// stay declared before it: members are initialised in the order of their declaration.
httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint& endpoint,
                                                     const patternList& whiteList, const patternList& blackList,
                                                     const httpServerLimits& limits)
    : m_endpoint(endpoint), m_whiteList(whiteList), m_blackList(blackList), m_limits(limits),
      m_acceptBackoff(kHttpServerTag, listenerName(limits, endpoint)),
      m_slots(kHttpServerTag, listenerName(limits, endpoint), "request", limits.connections, limits.requestMs),
      m_pacingLog(kHttpServerTag),
      m_pacing(m_pacingLog, listenerName(limits, endpoint), limits.requestsPerSecond, limits.requestBurst) {
    // Until one of the setDefault methods is called, unregistered paths get the not-found page as
    // fixed content.
    m_handlers.setDefault(makeHandler(contentKind, "text/html", httpServer_notFoundPage));
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string& address,
                                                     const patternList& whiteList, const patternList& blackList,
                                                     const httpServerLimits& limits)
    : httpServer_SocketListener(socketOps::endpoint(address, port), whiteList, blackList, limits) {}

// Connections are reference counted and might outlive the vector, so their sockets are closed
// explicitly rather than left to the release of these references.
httpServer_SocketListener::~httpServer_SocketListener() {
    closeSocket();
    for (auto& c : m_connections) c->closeSocket();
    m_connections.clear();
    m_requestQueue.clear();
}

// --- handlers ---

void httpServer_SocketListener::addQueuedPath(const std::string& path, int tag) {
    m_handlers.add(path, makeHandler(queuedKind, tag));
}

void httpServer_SocketListener::addCallbackPath(const std::string& path, httpServer_Callback callback,
                                                int userData) {
    httpServer_PathHandler h = makeHandler(callbackKind, userData);
    h.callback = std::move(callback);
    m_handlers.add(path, h);
}

void httpServer_SocketListener::addFilePath(const std::string& path, const std::string& contentType,
                                            const uniString::utf8& fileName) {
    m_handlers.add(path, makeHandler(fileKind, contentType, fileName.toStdString()));
}

void httpServer_SocketListener::addContentPath(const std::string& path, const std::string& contentType,
                                               const std::string& content) {
    m_handlers.add(path, makeHandler(contentKind, contentType, content));
}

void httpServer_SocketListener::addHandoffPath(const std::string& path, httpServer_Handoff handoff, int userData) {
    httpServer_PathHandler h = makeHandler(handoffKind, userData);
    h.handoff = std::move(handoff);
    m_handlers.add(path, h);
}

void httpServer_SocketListener::removePath(const std::string& path) { m_handlers.remove(path); }

void httpServer_SocketListener::setDefaultQueued(int tag) { m_handlers.setDefault(makeHandler(queuedKind, tag)); }

void httpServer_SocketListener::setDefaultCallback(httpServer_Callback callback, int userData) {
    httpServer_PathHandler h = makeHandler(callbackKind, userData);
    h.callback = std::move(callback);
    m_handlers.setDefault(h);
}

void httpServer_SocketListener::setDefaultFile(const std::string& contentType, const std::string& fileName) {
    m_handlers.setDefault(makeHandler(fileKind, contentType, fileName));
}

void httpServer_SocketListener::setDefaultContent(const std::string& contentType, const std::string& content) {
    m_handlers.setDefault(makeHandler(contentKind, contentType, content));
}

// --- request queue ---

void httpServer_SocketListener::queueRequest(const refPtr<httpServer_RequestEntry>& entry) {
    stackLock lock(m_queueLock);
    // The entry is pushed before the event is set, so a thread woken by it finds the entry as soon
    // as it gets the lock.
    m_requestQueue.push_back(entry);
    m_requestEvent.set();
}

void httpServer_SocketListener::requestComplete(const httpServer_Connection* c) { m_slots.complete(c); }

void httpServer_SocketListener::waitingForRequest(const httpServer_Connection* c, bool betweenRequests) {
    // A connection between requests owes nothing yet and is only marked idle until requestBegun;
    // one that still owes its request has its time started afresh.
    if (betweenRequests)
        m_slots.idle(c, steadyMilliseconds());
    else
        m_slots.restart(c, steadyMilliseconds());
}

void httpServer_SocketListener::requestBegun(const httpServer_Connection* c) { m_slots.awake(c); }

// Lingering after the last reply counts like waiting between requests: both mark the slot idle.
void httpServer_SocketListener::lingering(const httpServer_Connection* c) { m_slots.idle(c, steadyMilliseconds()); }

bool httpServer_SocketListener::admitRequest(const std::string& address, std::int64_t nowMs,
                                             std::int64_t& retryAtMs) {
    return m_pacing.admit(address, nowMs, retryAtMs);
}

// The answer can be outdated once the lock is released. popRequest checks for an empty queue
// itself, so it needs no call to this first.
bool httpServer_SocketListener::hasRequests() {
    stackLock lock(m_queueLock);
    return !m_requestQueue.empty();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::popRequest() {
    stackLock lock(m_queueLock);
    if (m_requestQueue.empty()) return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> entry = m_requestQueue.front();
    m_requestQueue.pop_front();
    return entry;
}

// --- listening socket ---

void httpServer_SocketListener::localAddress(socketOps::endpoint& local) const {
    // For a listener configured with port 0 this tells the port the system chose, while endpoint()
    // goes on returning 0.
    socketOps::localAddressTHROW(m_listenSocket.load(), local);
}

void httpServer_SocketListener::createSocket() {
    // Overwriting an open descriptor would leak it, so the caller must close first, as
    // recreateSocket does.
    if (m_listenSocket.load() != socketOps::INVALID_SOCKET)
        throw std::logic_error(std::string(kCreateSocket) + " - " + " socket already exists");
    try {
        m_listenSocket = socketOps::createTCPSocketTHROW();
        setCloseOnExec(m_listenSocket);
        // Address reuse has to be set before the bind to have effect. It lets recreateSocket take
        // the same port again while old connections on it are still in TIME_WAIT.
        const int on = 1;
        if (::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            throw std::runtime_error(std::string(kCreateSocket) + " - " +
                                     " could not set socket address reuse becase " + socketOps::lastErrorText());
        socketOps::bindTHROW(m_listenSocket, m_endpoint);
        socketOps::listenTHROW(m_listenSocket, 10);
        // acceptOne calls accept without knowing whether a client is there; on a blocking socket
        // that would halt the runner thread and with it the connections.
        setNonblock(true);
        socketOps::endpoint local;
        // Port 0 lets the system choose, so the log names change from "port 0" to the real port.
        // m_endpoint keeps the 0, and a later recreateSocket may therefore get a different port.
        // If the address can't be read, the names stay as they were.
        if (m_endpoint.m_port == 0 && socketOps::localAddress(m_listenSocket, local.m_address, local.m_port) == 0) {
            m_acceptBackoff.setListenerName(listenerName(m_limits, local));
            m_slots.setListenerName(listenerName(m_limits, local));
            m_pacing.setListenerName(listenerName(m_limits, local));
        }
    } catch (...) {
        // Closing also resets m_listenSocket, so that the next attempt passes the check at the
        // top. closeSocket is noexcept, and the original exception goes on to the caller.
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (m_listenSocket.load() == socketOps::INVALID_SOCKET)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_listenSocket, on);
}

void httpServer_SocketListener::closeSocket() noexcept {
    // The member is emptied before the descriptor is closed, so a repeated call finds
    // INVALID_SOCKET and does nothing.
    const socketOps::tSOCKET s = m_listenSocket.exchange(socketOps::INVALID_SOCKET);
    if (s == socketOps::INVALID_SOCKET) return;
    socketOps::setNonblock(s, false);
    socketOps::close(s);
}

// If createSocket throws, the listener is left without a socket, a state from which this can
// simply be called again.
void httpServer_SocketListener::recreateSocket() {
    closeSocket();
    createSocket();
}

bool httpServer_SocketListener::isWhiteListed(const std::string& address) {
    stackLock lock(m_listsLock);
    return anyMatches(m_whiteList, address);
}

bool httpServer_SocketListener::isBlackListed(const std::string& address) {
    stackLock lock(m_listsLock);
    return anyMatches(m_blackList, address);
}

// --- states ---

void httpServer_SocketListener::sliceConnections(trigger& waits) {
    // Callers come with runAgain set. It is cleared here so that a quiet listener can wait; work
    // found later in the slice sets it again.
    waits.runAgain = false;
    // The slot goes together with its connection; one left behind would still count against the
    // cap.
    stepEach(m_connections, waits, [this](const refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>& c) {
        m_slots.remove(slotKey(c));
    });
    // The sweep follows the stepping, so a request completed in this very slice is no longer
    // counted as late.
    for (connectionSlots::key k : m_slots.sweep(steadyMilliseconds())) dropConnection(k);
    trigger deadline;
    // Without this deadline a silent client would be noticed only when some other event woke the
    // runner.
    deadline.wakeAt = m_slots.nextWakeMs();
    waits.merge(deadline);
}

// Changes m_connections only: the keys passed in come from m_slots itself, through sweep or
// makeRoom. An unknown key has no effect, and the loop is left right after the erase because that
// invalidates the iterator.
void httpServer_SocketListener::dropConnection(connectionSlots::key k) {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (slotKey(*it) != k) continue;
        (*it)->closeSocket();
        m_connections.erase(it);
        return;
    }
}

// Does no work of its own: the first time slice only moves on to acceptWaitState, and other
// messages except abort change nothing.
trigger httpServer_SocketListener::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == timeSliceMessage) fsmSetState(this, &httpServer_SocketListener::acceptWaitState);
    // a listener added just before the stop must not go on to accept and
    // hold the stop up to its limit
    if (m.kind == abortMessage) fsmSetState(this, &httpServer_SocketListener::abortState);
    return t;
}

// False while accepting pauses after failures: the listening socket then
// stays out of the wait until the pause ends.
bool httpServer_SocketListener::acceptOne(trigger& t) {
    const std::int64_t now = steadyMilliseconds();
    trigger pause;
    pause.wakeAt = m_acceptBackoff.resumeAtMs();
    if (m_acceptBackoff.paused(now)) {
        t.merge(pause);
        return false;
    }
    socketOps::endpoint peer;
    socketOps::tSOCKET client = socketOps::accept(m_listenSocket, peer);
    if (client == socketOps::INVALID_SOCKET) {
        // errno is copied at once, before another call can overwrite it.
        const int error = errno;
        // Nothing is wrong with the socket, so it goes back into the wait without a pause.
        if (acceptBackoff::isTransient(error)) return true;
        // retrying at once would only spin
        m_acceptBackoff.failed(error, now);
        // any other failure is the listening socket's: errorState reopens it
        if (!acceptBackoff::isShortage(error))
            throw std::runtime_error("httpServer_SocketListener::acceptOne accept failed because " +
                                     socketOps::errorString(error));
        // Read again because failed() has just set a new resume time; pause still holds the one
        // from before the failure.
        pause.wakeAt = m_acceptBackoff.resumeAtMs();
        t.merge(pause);
        return false;
    }
    m_acceptBackoff.succeeded();
    try {
        setCloseOnExec(client);
        if (!isWhiteListed(peer.m_address) && isBlackListed(peer.m_address)) {
            socketOps::close(client);
            return true;
        }
        connectionSlots::key victim = nullptr;
        // With the default cap of 64, a 65th client takes the place of a connection still waiting
        // for its request. If all 64 are being answered there is no victim, and the new client is
        // closed instead.
        if (m_slots.makeRoom(now, victim)) {
            dropConnection(victim);
        } else if (m_slots.full()) {
            // every slot holds a request being answered
            socketOps::close(client);
            return true;
        }
        m_connections.push_back(refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>(
            new refCountedTimeSlicer<httpServer_Connection, trigger>(client, *this)));
        // The slot is added after the connection exists because its key is the connection's
        // address; its time runs from the accept.
        m_slots.add(slotKey(m_connections.back()), now);
    } catch (...) {
        // not owned by a connection yet
        socketOps::close(client);
        throw;
    }
    // One call takes at most one client. Running again at once fetches the next, so a burst is
    // accepted one by one with the connections stepped in between.
    t.runAgain = true;
    return true;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == abortMessage) {
        fsmSetState(this, &httpServer_SocketListener::abortState);
        return t;
    }
    if (m.kind != timeSliceMessage) return t;
    try {
        // Connections go first, so that those finishing now free their slots before a new client
        // needs one.
        sliceConnections(t);
        if (acceptOne(t)) t.readSockets.push_back(m_listenSocket);
    } catch (...) {
        // Only the state changes; the open connections are kept and errorState goes on stepping
        // them. runAgain may have been cleared by sliceConnections and is set again so that the
        // reopening starts without a wait.
        fsmSetState(this, &httpServer_SocketListener::errorState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == entryMessage) {
        closeSocket();
        m_retryAt = 0; // the first attempt at once
    } else if (m.kind == abortMessage) {
        fsmSetState(this, &httpServer_SocketListener::abortState);
    } else if (m.kind == timeSliceMessage) {
        sliceConnections(t);
        const std::int64_t now = steadyMilliseconds();
        // If an attempt fails at 5000 with a pause of 1000 ms, m_retryAt becomes 6000. A slice at
        // 5400, caused by a connection, then serves the connections but leaves the socket alone.
        if (now >= m_retryAt) {
            try {
                recreateSocket();
                fsmSetState(this, &httpServer_SocketListener::acceptWaitState);
                t.runAgain = true;
                return t;
            } catch (...) {
                // the runner has no timer of its own: pause through the trigger,
                // so that it goes on waiting and notices a stop
                m_retryAt = now + m_limits.retryPauseMs;
            }
        }
        trigger pause;
        pause.wakeAt = m_retryAt;
        t.merge(pause);
    }
    return t;
}

// Asks the connections to abort once, on entry, and then keeps stepping them until they have
// finished. Nothing is accepted here, so m_connections can only shrink.
trigger httpServer_SocketListener::abortState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == entryMessage) {
        for (auto& c : m_connections) c->requestAbort();
    } else if (m.kind == timeSliceMessage) {
        sliceConnections(t);
        // The wait lists are emptied with the last connection, as a finished machine has nothing
        // left to wait for.
        if (m_connections.empty()) {
            t.done = true;
            t.readSockets.clear();
            t.writeSockets.clear();
        }
    }
    return t;
}
