/*
 * Resolves a host name and opens a TCP connection without blocking the calling thread for longer
 * than its time limits, or for much more than a second once the stop flag is set. The system's
 * lookup cannot be interrupted, so it runs in a thread of its own while resolve waits in short
 * steps; connect then waits the same way on a non-blocking socket. A lookup that outlasts its
 * limit stays in m_impl, and a later call for the same host picks up its answer.
 */
#include "output/serverConnector.h"

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "support/socketOps.h"
#include "support/sync.h"
#include "support/thread.h"

namespace {

typedef std::chrono::steady_clock steadyClock;

// Milliseconds left until end, at most one second: the longest single wait.
int stepMs(steadyClock::time_point end)
{
    // The cast cuts off fractions, so less than a millisecond left counts as expired. With 2500 ms
    // left the result is 1000, and the caller comes round again to look at the stop flag.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steadyClock::now()).count();
    if (left <= 0) return 0;
    return left > 1000 ? 1000 : static_cast<int>(left);
}

// One name lookup, run as the body of its own thread.
class lookupJob {
public:
    lookupJob(const std::string& host) : m_host(host), m_finished(true) {}

    int operator()()
    {
        std::string address;
        int code = 0;
        try {
            code = socketOps::resolve(address, m_host, 0);
        } catch (...) {
            // An exception must not leave the thread body, and the waiting side must still get an
            // answer: -1 reads as a failed lookup.
            code = -1;
        }
        {
            stackLock guard(m_lock);
            m_address = address;
            m_code = code;
        }
        // Set after the result is stored, so whoever sees the event finds the address and code
        // complete.
        m_finished.set();
        return 0;
    }

    bool waitFinished(int ms) { return m_finished.timedWait(ms); }
    const std::string& host() const { return m_host; }
    // Only after waitFinished answered true.
    int result(std::string& address)
    {
        stackLock guard(m_lock);
        address = m_address;
        return m_code;
    }

private:
    const std::string m_host;
    WEX_namespace::event m_finished;  // manual reset: set once the lookup has answered
    WEX_namespace::mutex m_lock;
    std::string m_address;
    int m_code = 0;
};

} // namespace

struct serverConnector::impl {
    // Destroying it joins the thread, so resetting it before the lookup has finished would block
    // for as long as the lookup takes.
    std::unique_ptr<Tthread<lookupJob>> m_lookup;  // the lookup in flight, if any
};

serverConnector::serverConnector() : m_impl(new impl) {}

serverConnector::~serverConnector() = default;  // Tthread joins

serverConnector::outcome serverConnector::resolve(const std::string& host, int timeLimitSeconds,
                                                  std::string& address, std::string& reason)
{
    address.clear();
    if (isDottedAddress(host)) {
        // Numbers never reach the resolver, so they cannot block.
        if (socketOps::resolve(address, host, 0) == 0) return connected;
        reason = "not a valid address: " + host;
        return resolveFailed;
    }
    // Only one lookup runs at a time. On a timeout here the old one is kept, and the new host has
    // not been started.
    if (m_impl->m_lookup && m_impl->m_lookup->host() != host) {
        // A different host: wait for the old lookup like for our own.
        const auto end = steadyClock::now() + std::chrono::seconds(timeLimitSeconds);
        while (!m_impl->m_lookup->waitFinished(0)) {
            if (stopFlag()) return stopped;
            if (stepMs(end) == 0) {
                reason = "name lookup timed out";
                return resolveFailed;
            }
            m_impl->m_lookup->waitFinished(stepMs(end));
        }
        m_impl->m_lookup.reset();
    }
    if (!m_impl->m_lookup) {
        m_impl->m_lookup.reset(new Tthread<lookupJob>(host));
        try {
            m_impl->m_lookup->start();
        } catch (const std::exception& e) {
            // Without this, the next call would wait for a thread that never ran.
            m_impl->m_lookup.reset();
            reason = e.what();
            return resolveFailed;
        }
    }
    // The limit counts from here, so a lookup left over from an earlier call gets the full time
    // again.
    const auto end = steadyClock::now() + std::chrono::seconds(timeLimitSeconds);
    for (;;) {
        // Tested before the stop flag and the deadline, so an answer that is already there is used
        // even with a limit of 0.
        if (m_impl->m_lookup->waitFinished(0)) break;
        if (stopFlag()) return stopped;
        const int step = stepMs(end);
        if (step == 0) {
            reason = "name lookup timed out";
            return resolveFailed;
        }
        m_impl->m_lookup->waitFinished(step);
    }
    const int code = m_impl->m_lookup->result(address);
    m_impl->m_lookup.reset();  // finished: the join returns at once
    if (code != 0 || address.empty()) {
        reason = "could not resolve " + host;
        address.clear();
        return resolveFailed;
    }
    return connected;
}

// The limit applies to each phase separately: with 10 seconds, the lookup and the connection may
// take 10 each, and waiting for an older lookup of another host may add 10 more.
serverConnector::outcome serverConnector::connect(const std::string& host, int port, int timeLimitSeconds,
                                                  socketHandle& socketOut, std::string& reason)
{
    socketOut.reset();
    std::string address;
    const outcome found = resolve(host, timeLimitSeconds, address, reason);
    if (found != connected) return found;

    socketHandle s(socketOps::createTCPSocket());
    if (!s.valid()) {
        reason = "could not create socket: " + socketOps::lastErrorText();
        return connectFailed;
    }
    if (socketOps::setNonblock(s.get(), true) != 0) {
        reason = "could not make the socket non-blocking: " + socketOps::lastErrorText();
        return connectFailed;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer, and after EINTR the attempt also
    // goes on in the background; the loop below learns how it ends.
    if (socketOps::connect(s.get(), address, port) != 0 && errno != EINPROGRESS && errno != EINTR) {
        reason = socketOps::lastErrorText();
        return connectFailed;
    }
    const auto end = steadyClock::now() + std::chrono::seconds(timeLimitSeconds);
    for (;;) {
        if (stopFlag()) return stopped;
        const int step = stepMs(end);
        if (step == 0) {
            reason = "connection timed out";
            return connectFailed;
        }
        // No result within this step, so the stop flag and the deadline are looked at again.
        if (!waitForSocket(s.get(), true, step)) continue;
        std::string why;
        const int state = socketOps::connectResult(s.get(), why);
        // 2 is connected and 0 failed; with another value the attempt is still open and the loop
        // continues.
        if (state == 2) {
            socketOut = std::move(s);
            return connected;
        }
        if (state == 0) {
            reason = why;
            return connectFailed;
        }
    }
}

bool waitForSocket(int socket, bool forWrite, int ms) noexcept
{
    std::vector<socketOps::waitEntry> entries(1);
    entries[0].fd = socket;
    entries[0].want = forWrite ? socketOps::WAIT_WRITE : socketOps::WAIT_READ;
    entries[0].ready = 0;
    // The wait takes microseconds; widening before multiplying avoids an int overflow. A timeout
    // and a failed wait both give false.
    return socketOps::waitForSockets(entries, static_cast<long long>(ms) * 1000) > 0;
}

// Looks at the characters only: "1.2.3" or "999" also passes, and socketOps::resolve decides
// whether it is valid. An address with colons counts as a name and goes through the lookup thread.
bool isDottedAddress(const std::string& host) noexcept
{
    if (host.empty()) return false;
    for (const char c : host)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    return true;
}

// EINTR is included because an interrupted call, like one that would block, can simply be tried
// again.
bool wouldBlockError(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
