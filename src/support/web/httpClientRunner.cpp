/*
 * Steps a shared list of client connections on one thread and sleeps between passes until a
 * socket, a wake or a short timeout starts the next one. The thread holds listLock for a whole
 * pass, so a caller that edits the list takes the gate, signals the wake and gets listLock while
 * the thread is held at the gate. A blocking call queues its request on a connection, lets the
 * thread drive it and sleeps until a complete or failure entry arrives. Calls given no connection
 * or no runner build one for their own duration.
 */
#include "support/web/httpClientRunner.h"

#include <exception>
#include <stdexcept>

const httpClient_TimeSetting httpClient_defaultTimeSetting = {1000, 100, 100};

namespace {
// A connection that asks to run again gets its next slice at once, but after five the pass moves
// on, so that one busy connection cannot hold up the rest.
const int kMostSlicesPerPass = 5;
} // namespace

httpClient_Runner::httpClient_Runner(const httpClient_TimeSetting& setting)
    : m_maxTimeout(setting.maxTimeout), m_minTimeout(setting.minTimeout), m_timeoutStep(setting.timeoutStep),
      m_selectTimeout(setting.minTimeout), m_wake(std::make_shared<httpClient_Wake>()) {
    // Comes last because the new thread uses the wake, the locks and the timeouts from its first
    // pass on.
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        // The flag is set before the signal: a thread woken first could find it still false and go
        // back to an unlimited wait.
        WEX_namespace::stackLock guard(m_stopLock);
        m_stopRequested = true;
    }
    m_wake->signal();
    join();
    // After the join no other thread of the runner touches the list, so no listLock is needed.
    // Connections may outlive the runner through other pointers and must let go of its wake.
    for (httpClient_ConnectionPtr& c : m_connections) c->setWake(nullptr);
    m_connections.clear();
}

// The caller holds gate, wakes the thread so that it lets go of the list,
// and waits for listLock.
template <typename F>
void httpClient_Runner::changeConnections(F change) {
    // The gate has to be held before the signal. The thread drains the wake, and without a closed
    // gate it could start another pass and sleep again with listLock before this caller gets it.
    WEX_namespace::stackLock gate(m_gate);
    m_wake->signal();
    WEX_namespace::stackLock list(m_listLock);
    change();
}

void httpClient_Runner::addConnection(httpClient_ConnectionPtr connection) {
    changeConnections([&] {
        // A throw here leaves the list as it was. Requests queued before this call are not lost,
        // since the next pass steps the connection whether or not a wake came for them.
        connection->resetSocket();
        connection->setWake(m_wake);
        m_connections.push_back(connection);
    });
}

void httpClient_Runner::removeConnection(httpClient_ConnectionPtr connection) {
    changeConnections([&] {
        // Compares pointers, not addresses, so another connection to the same host and port stays
        // listed.
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (*it != connection) continue;
            // With listLock held the thread is not waiting on this socket while it is closed.
            connection->closeSocket();
            connection->setWake(nullptr);
            m_connections.erase(it);
            return;
        }
        // Also reached for a connection that the thread itself dropped because its trigger was
        // done.
        const httpClient_Address& a = connection->address();
        throw std::logic_error("void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_"
                               "Connection, trigger> >) Connection for " +
                               a.m_dottedAddress + ":" + std::to_string(a.m_port) + " does not exist");
    });
}

httpClient_ConnectionPtr httpClient_Runner::createConnection(const httpClient_Address& address) {
    httpClient_ConnectionPtr c(new httpClient_ConnectionMachine(address));
    addConnection(c);
    return c;
}

unsigned httpClient_Runner::selectTimeout() {
    WEX_namespace::stackLock guard(m_timeoutLock);
    return m_selectTimeout;
}

void httpClient_Runner::waitForSockets(std::vector<socketOps::waitEntry>& entries, bool busy) {
    // Stays -1, a wait without limit, when each connection is idle: a new request signals the
    // wake, so no polling is needed.
    long long timeout = -1;
    if (busy) {
        WEX_namespace::stackLock guard(m_timeoutLock);
        // Copied under the lock and used after its release, so selectTimeout() does not block for
        // the length of the wait.
        timeout = m_selectTimeout;
    }
    const int result = socketOps::waitForSockets(entries, timeout);
    // Entry 0 is the wake, put there by operator(). It is drained before the next pass steps the
    // queues, so a request queued later signals again and is not missed.
    if (entries[0].ready) m_wake->drain();
    if (!busy) return;
    WEX_namespace::stackLock guard(m_timeoutLock);
    // With the default setting, waits that time out run 100, 200, 300 and so on, reaching 1000
    // microseconds after nine of them and staying there. Any other result goes back to 100, so an
    // active connection is served with short waits.
    if (result == 0)
        m_selectTimeout = std::min(m_maxTimeout, m_selectTimeout + m_timeoutStep);
    else
        m_selectTimeout = m_minTimeout;
}

int httpClient_Runner::operator()() {
    for (;;) {
        {
            WEX_namespace::stackLock guard(m_stopLock);
            if (m_stopRequested) return 0;
        }
        // Locked by hand because the release has to come after the wait but before the gate at the
        // end of the pass.
        m_listLock.lock();
        std::vector<socketOps::waitEntry> entries{{m_wake->fd(), socketOps::WAIT_READ, 0}};
        std::vector<std::size_t> finished;
        bool busy = false;
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            for (int slice = 0; slice < kMostSlicesPerPass; ++slice) {
                trigger t;
                try {
                    // Callbacks run inside this call with listLock held, which is why they must
                    // not add or remove connections on this runner.
                    t = m_connections[i]->timeSlice();
                } catch (...) {
                    // a callback that threw: the runner goes on with the others
                    break;
                }
                if (t.done) {
                    // Only noted here: erasing now would shift the indexes that the loop is still
                    // using.
                    finished.push_back(i);
                    break;
                }
                // Sockets are taken just from a slice that has to wait. A connection that uses up
                // its five slices lists none and is stepped again after the short busy wait.
                if (t.runAgain) continue;
                for (socketOps::tSOCKET s : t.readSockets) entries.push_back({s, socketOps::WAIT_READ, 0});
                for (socketOps::tSOCKET s : t.writeSockets) entries.push_back({s, socketOps::WAIT_WRITE, 0});
                break;
            }
            // Idle kept-alive connections wait for the wake of queueRequest
            // alone; the short steps are for connections with work.
            if (!m_connections[i]->idle()) busy = true;
        }
        // Goes from the highest index down so that the remaining ones stay valid: for 1 and 3,
        // erasing 3 first leaves 1 in place.
        for (auto it = finished.rbegin(); it != finished.rend(); ++it)
            m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(*it));
        waitForSockets(entries, busy);
        m_listLock.unlock();
        // Blocks while a caller of changeConnections holds the gate. Without this stop the thread
        // could take listLock again before that caller does.
        m_gate.lock();
        m_gate.unlock();
    }
}

// --- blocking calls ---

void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection,
             httpClient_ResponsePtr& response) {
    // Must not run on the runner's own thread, for example in a callback: the wait below would
    // then block the thread that has to produce the response.
    connection->queueRequest(request);
    for (;;) {
        request->responseReady().wait();
        // Takes what has arrived so far. Entries of other kinds, such as status texts, are
        // dropped, and a wake that finds nothing final leads back to the wait.
        while (httpClient_ResponsePtr r = request->popResponse()) {
            if (r->m_kind == httpClient_RequestResponseEntry::failureKind) throw std::runtime_error(r->m_text);
            if (r->m_kind == httpClient_RequestResponseEntry::completeKind) {
                response = r;
                return;
            }
        }
    }
}

void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, std::string& version,
             int& statusCode, std::map<std::string, std::string>& headers, std::string& body) {
    httpClient_ResponsePtr r;
    // Throws on failure before the outputs are assigned, so the caller's variables keep their old
    // values.
    execute(request, connection, r);
    version = r->m_version;
    statusCode = r->m_statusCode;
    headers = r->m_headers;
    body = r->m_body;
}

void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, int& statusCode,
             std::string& body) {
    httpClient_ResponsePtr r;
    execute(request, connection, r);
    statusCode = r->m_statusCode;
    body = r->m_body;
}

void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, std::string& body) {
    httpClient_ResponsePtr r;
    execute(request, connection, r);
    body = r->m_body;
}

namespace {

// Runs f over a connection made on the runner for the request, removed again
// whatever f does.
template <typename F>
void overRunner(const httpClient_RequestPtr& request, httpClient_Runner& runner, F f) {
    // The connection serves this one call, so its socket is not kept for a later request.
    httpClient_ConnectionPtr c = runner.createConnection(httpClient_Address(request->host(), request->port()));
    try {
        f(c);
    } catch (...) {
        runner.removeConnection(c);
        throw;
    }
    runner.removeConnection(c);
}

} // namespace

void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, httpClient_ResponsePtr& response) {
    overRunner(request, runner, [&](const httpClient_ConnectionPtr& c) { execute(request, c, response); });
}

void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, std::string& version, int& statusCode,
             std::map<std::string, std::string>& headers, std::string& body) {
    overRunner(request, runner,
               [&](const httpClient_ConnectionPtr& c) { execute(request, c, version, statusCode, headers, body); });
}

void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, int& statusCode, std::string& body) {
    overRunner(request, runner, [&](const httpClient_ConnectionPtr& c) { execute(request, c, statusCode, body); });
}

void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, std::string& body) {
    overRunner(request, runner, [&](const httpClient_ConnectionPtr& c) { execute(request, c, body); });
}

void execute(const httpClient_RequestPtr& request, httpClient_ResponsePtr& response) {
    // Leaving the function, by return or by exception, joins the thread; the connection has been
    // removed by then.
    httpClient_Runner runner(httpClient_defaultTimeSetting);
    execute(request, runner, response);
}

void execute(const httpClient_RequestPtr& request, std::string& version, int& statusCode,
             std::map<std::string, std::string>& headers, std::string& body) {
    httpClient_Runner runner(httpClient_defaultTimeSetting);
    execute(request, runner, version, statusCode, headers, body);
}

void execute(const httpClient_RequestPtr& request, int& statusCode, std::string& body) {
    httpClient_Runner runner(httpClient_defaultTimeSetting);
    execute(request, runner, statusCode, body);
}

void execute(const httpClient_RequestPtr& request, std::string& body) {
    httpClient_Runner runner(httpClient_defaultTimeSetting);
    execute(request, runner, body);
}

void httpGet(const std::string& url, int& statusCode, std::string& body) {
    static const std::string scheme = "http://";
    // The comparison is case-sensitive, and a string shorter than the scheme fails it as well.
    if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("Not an http url");
    std::string rest = url.substr(scheme.size());
    // A bare host gets the path "/", and the search below is sure to find a slash.
    if (rest.find('/') == std::string::npos) rest += "/";
    const std::size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string pathAndQuery = rest.substr(slash);
    int port = 80;
    // From "h:8080/a%20b?x=1" this leaves host "h", port 8080, path "/a b" and query "x=1".
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.erase(colon);
    }
    if (host.empty()) throw std::runtime_error("Address is blank");

    // The URL is already in its escaped form: the path is decoded so that it
    // is escaped once on the way out, and the query goes out as it came.
    const std::size_t mark = pathAndQuery.find('?');
    httpClient_RequestPtr request(
        new httpClient_Request(host, port, urlDecode(pathAndQuery.substr(0, mark)).toStdString()));
    if (mark != std::string::npos) request->m_rawQuery = pathAndQuery.substr(mark + 1);
    execute(request, statusCode, body);
}
