#include "inputs/sourceRelay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoderFactory.h"
#include "audio/trackInfo.h"
#include "config/config.h"
#include "inputs/microRelay.h"
#include "inputs/relayUrl.h"
#include "inputs/relayVantor1.h"
#include "inputs/relayVantor2.h"
#include "output/sourceAndEndpointManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"
#include "support/socketHandle.h"
#include "support/socketOps.h"
#include "support/stringUtils.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/urlCoding.h"

sourceRelay g_sourceRelay;

namespace {

inline constexpr logTag kRelayTag{"[SOURCERELAY]"};

const int kWaitMs = 15000;
const int kPauseMs = 1000;
const std::size_t kMaxHeader = 10240;
// The most of a server's response head that goes into a log line.
const std::size_t kLoggedHeader = 1024;
const int kMaxRedirects = 10;

// The program's own output: the relay ring and the source-and-endpoint manager.
class managerOutput final : public relayOutput {
public:
    circularBuffer& audio() override { return *g_relayAudioFifo; }
    // The cross-fader holds the relayed audio as it holds a track's: the title waits for it too.
    void putTitle(const trackInfo& info) override {
        g_sourceAndEndpointManager.putMetadata(info, activeSource::relay(), true);
    }
    void forgetTitles() override { g_sourceAndEndpointManager.forgetSourceMetadata(activeSource::relay()); }
    bool relayOnAir() override { return g_sourceAndEndpointManager.getActiveSource() == activeSource::relay(); }
};

managerOutput g_managerOutput;

bool debug() { return g_config.sourcerelaydebug(); }

// A stream the decode thread cannot decode would hold the air with nothing
// to play: the attempt fails, and is retried as any other failure.
void refuseUndecodable(const std::string& contentType, const std::string& subtype, const relayUrl& first) {
    if (!decoderFactory::decodesLive(subtype))
        throw std::runtime_error("Cannot decode content type " + loggableText(contentType) + " from " + first.text());
}

int atoiField(const std::map<std::string, std::string>& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? 0 : std::atoi(it->second.c_str());
}

// The failures of a relay's attempts. An upstream that keeps failing the same way (a 404, a
// refused connection) is retried every second for as long as its event runs: such a retry is
// not logged again; the count of them goes out in one line when the relay streams, fails
// another way or ends. Attempts come a second apart at the most, so an upstream that fails
// another way each time still writes a few lines a second at most. Relay thread only.
class attemptLog {
public:
    ~attemptLog() { repeats(); }

    // An attempt that failed with text; key names the way it failed (the status line of a
    // refusing server, whose other header lines, a date among them, change every time).
    // info: what the attempt logged on its way, at the level of information; not repeated
    // either.
    void failed(const std::string& key, const std::string& text, const std::vector<std::string>& info) {
        if (m_any && key == m_lastKey) {
            ++m_repeats;
            return;
        }
        repeats();
        for (const std::string& line : info) kRelayTag.info(line);
        kRelayTag.error(text);
        m_any = true;
        m_lastKey = key;
    }
    // The attempt streams, or the relay's target changed: the next failure is news again.
    void ended(const std::vector<std::string>& info) {
        repeats();
        for (const std::string& line : info) kRelayTag.info(line);
        m_any = false;
        m_lastKey.clear();
    }

private:
    void repeats() {
        if (m_repeats == 0) return;
        kRelayTag.error("The same failure again on " + std::to_string(m_repeats) +
                        (m_repeats == 1 ? " more attempt: " : " more attempts: ") + m_lastKey);
        m_repeats = 0;
    }

    bool m_any = false;
    std::string m_lastKey;
    std::uint64_t m_repeats = 0;
};

// A server's answer that is not a stream: its status line tells one such answer from another.
struct refusedAnswer : std::runtime_error {
    refusedAnswer(const std::string& text, std::string statusLine)
        : std::runtime_error(text), m_statusLine(std::move(statusLine)) {}
    std::string m_statusLine;
};

} // namespace

class sourceRelay::impl final : public Tthread<vthread_stub>, private stopWaker {
public:
    explicit impl(relayOutput& output) : m_output(output), m_wake(true), m_firstTryOver(true) {
        (void)m_wake.readableWhileSet();
        addStopWaker(this);
    }
    ~impl() override {
        requestStop();
        join();
        removeStopWaker(this);
    }

    void requestStop() {
        {
            std::lock_guard<std::mutex> guard(m_listLock);
            m_stopRequested = true;
        }
        m_firstTryOver.set();
        m_wake.set();
    }

    void add(const relayUrl& url) {
        {
            std::lock_guard<std::mutex> guard(m_listLock);
            auto it = m_relays.begin();
            while (it != m_relays.end() && it->m_priority >= url.m_priority) ++it;
            m_relays.insert(it, url);
        }
        m_wake.set();
    }

    void remove(const relayUrl& url) {
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(m_listLock);
            for (auto it = m_relays.begin(); it != m_relays.end(); ++it)
                if (*it == url) {
                    m_relays.erase(it);
                    found = true;
                    break;
                }
        }
        if (!found) kRelayTag.warning("Could not disable relay event " + url.text());
        m_wake.set();
    }

    bool isActive() {
        std::lock_guard<std::mutex> guard(m_listLock);
        return m_active;
    }

    bool waitFirstAttempt(std::chrono::milliseconds limit, event* quit) {
        {
            std::lock_guard<std::mutex> guard(m_listLock);
            if (m_relays.empty()) return false;
        }
        Win32SyncObject* objects[] = {&m_firstTryOver, quit};
        const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 86400000));
        (void)waitForMultipleObjects(quit ? 2 : 1, objects, false, ms);
        std::lock_guard<std::mutex> guard(m_listLock);
        return m_active;
    }

    bool getStatus(std::string& type, int& bitrate, std::string& url) {
        std::lock_guard<std::mutex> guard(m_listLock);
        type = m_type;
        bitrate = m_bitrate;
        url = m_activeUrl.m_host.empty() ? std::string() : m_activeUrl.text();
        return m_active;
    }

    void setDecoderReady(bool ready) {
        std::lock_guard<std::mutex> guard(m_decoderLock);
        m_decoderReady = ready;
    }

    int operator()() override;

private:
    void wakeForStop() noexcept override { m_wake.set(); }

    bool stopping() {
        std::lock_guard<std::mutex> guard(m_listLock);
        return m_stopRequested || stopFlag();
    }
    // Throws "Connection aborted for <what>" when a stop is asked for, the
    // list is empty or its first entry is no longer first.
    void abortTest(const relayUrl& first, const relayUrl& what) {
        std::lock_guard<std::mutex> guard(m_listLock);
        if (m_stopRequested || stopFlag() || m_relays.empty() || m_relays.front() != first)
            throw plannedEnd("Connection aborted for " + what.text());
    }
    // An abort the station asked for (an event's end, a stop, a new first
    // entry): information, not an error.
    struct plannedEnd : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Waits until the socket is ready for events, for at most ms; a list
    // change or a stop wakes it for the abort test. False on time-out.
    bool waitSocket(int fd, short events, int ms, const relayUrl& first, const relayUrl& what);
    // Sleeps ms unless woken by a stop (true) or, with wakeOnChange, by any
    // change of the list.
    bool pause(int ms, bool wakeOnChange);

    void connectTo(socketHandle& sock, const relayUrl& target, const relayUrl& first);
    std::string readHeader(int fd, const relayUrl& first);
    // One attempt; the information it logs on its way is kept in info until it is known
    // whether the attempt is a repeat of the last failure.
    void cycle(socketHandle& sock, const relayUrl& first, std::vector<std::string>& info);
    void stream(int fd, const relayUrl& first);
    void setRelayActive(const relayUrl& url, const std::string& type, int bitrate);

    relayOutput& m_output;
    event m_wake;  // manual reset: set on every list change and stop

    std::mutex m_listLock;  // the list and the active-stream fields
    std::list<relayUrl> m_relays;
    bool m_stopRequested = false;
    relayUrl m_activeUrl;
    bool m_active = false;
    // Tries that have ended, and the signal of each end and of each stream
    // that takes the air (under m_listLock).
    // Set once the relay streams, its first try has ended or it stops.
    event m_firstTryOver;
    std::string m_type;
    int m_bitrate = 0;

    std::mutex m_decoderLock;  // before m_listLock when both are taken
    // Busy only inside the decode thread's relay step, so a relay can take the air while the
    // playlist plays, right after start-up too.
    bool m_decoderReady = true;

    std::unique_ptr<microRelay> m_protocol;  // relay thread only
    attemptLog m_attempts;                   // relay thread only
};

bool sourceRelay::impl::waitSocket(int fd, short events, int ms, const relayUrl& first, const relayUrl& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p[2] = {{fd, events, 0}, {m_wake.readableWhileSet(), POLLIN, 0}};
        const int n = ::poll(p, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno != EINTR) throw std::runtime_error("Socket error " + std::to_string(errno));
        if (n > 0 && p[1].revents) {
            m_wake.reset();
            abortTest(first, what);
        }
        // Errors and hang-ups count as ready: the next receive or connect
        // look reports them.
        if (n > 0 && p[0].revents) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

bool sourceRelay::impl::pause(int ms, bool wakeOnChange) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ms >= 0 && left.count() <= 0) return false;
        pollfd p = {m_wake.readableWhileSet(), POLLIN, 0};
        const int n = ::poll(&p, 1, ms < 0 ? -1 : static_cast<int>(left.count()));
        if (n > 0) {
            m_wake.reset();
            if (wakeOnChange) return stopping();
        }
    }
}

void sourceRelay::impl::setRelayActive(const relayUrl& url, const std::string& type, int bitrate) {
    m_output.audio().clear();  // the stream starts with its own audio
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        if (m_active) throw std::logic_error("setRelayActive Internal error, relay active");
        m_active = true;
        m_activeUrl = url;
        m_type = type;
        m_bitrate = bitrate;
    }
    m_firstTryOver.set();
}

int sourceRelay::impl::operator()() {
    kRelayTag.info("Thread starting");
    socketHandle sock;
    relayUrl last;  // the target of the last attempt
    for (;;) {
        if (stopping()) {
            sock.reset();
            m_attempts.ended({});
            kRelayTag.info("Thread exiting");
            return 0;
        }
        relayUrl first;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_listLock);
                if (!m_relays.empty()) {
                    first = m_relays.front();
                    break;
                }
            }
            // Nothing to relay: sleep until the list changes or a stop.
            m_attempts.ended({});
            if (pause(-1, true)) return 0;
        }
        if (!(first == last)) m_attempts.ended({});
        last = first;
        std::vector<std::string> info;
        try {
            cycle(sock, first, info);
        } catch (const plannedEnd& e) {
            info.push_back(e.what());
            m_attempts.ended(info);
        } catch (const refusedAnswer& e) {
            m_attempts.failed(e.m_statusLine, e.what(), info);
        } catch (const std::exception& e) {
            m_attempts.failed(e.what(), e.what(), info);
        } catch (...) {
            m_attempts.failed("Unknown exception", "Unknown exception", info);
        }
        {
            std::lock_guard<std::mutex> guard(m_listLock);
            m_active = false;
        }
        m_firstTryOver.set();
        // Deleted outside the list lock: its destructor reaches the
        // source-and-endpoint manager, which asks isActive inside its own lock.
        m_protocol.reset();
        sock.reset();
        (void)pause(kPauseMs, false);
    }
}

void sourceRelay::impl::connectTo(socketHandle& sock, const relayUrl& target, const relayUrl& first) {
    if (debug()) kRelayTag.debug("Will attempt to connect to " + target.text());
    sock.reset(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(sock.get(), true);
    const std::string address = socketOps::resolveTHROW(target.m_host, target.m_port);
    (void)socketOps::connect(sock.get(), address, target.m_port);
    for (;;) {
        abortTest(first, target);
        std::string why;
        const int state = socketOps::connectResult(sock.get(), why);
        if (state == 0) throw std::runtime_error(why);
        if (state == 2) break;
        if (!waitSocket(sock.get(), POLLIN | POLLOUT, kWaitMs, first, target))
            throw std::runtime_error("Timeout while connecting");
    }
    if (debug()) kRelayTag.debug("Connected to " + target.text());

    const std::string agent = "Helixon/2.1 vt_coder/" + getVersionString();
    std::string greeting = "GET " + target.m_path + " HTTP/1.0\r\nHost: " + target.m_host +
                           "\r\nUser-Agent: " + agent + "\r\nAccept: */*\r\nIcy-MetaData:1\r\n";
    if (!target.m_userInfo.empty()) {
        std::string credentials;
        base64Encode(target.m_userInfo.data(), target.m_userInfo.size(), credentials);
        greeting += "Authorization: Basic " + credentials + "\r\n";
    }
    greeting += "Connection: close\r\n\r\n";
    // The greeting may carry credentials: the debug line shows the request
    // line and host only.
    if (debug()) kRelayTag.debug("Sending HTTP greeting GET " + target.m_path + " (Host " + target.m_host + ")");
    socketOps::outBuffer out;
    out.m_data.assign(greeting.begin(), greeting.end());
    for (;;) {
        if (socketOps::sendBuffer(sock.get(), out) == 1) break;
        abortTest(first, target);
        if (!waitSocket(sock.get(), POLLOUT, kWaitMs, first, target))
            throw std::runtime_error("Timeout sending HTTP greeting");
    }
    if (debug()) kRelayTag.debug("Greeting sent");
}

std::string sourceRelay::impl::readHeader(int fd, const relayUrl& first) {
    std::string header;
    for (;;) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0) throw std::runtime_error("Connection closed by peer");
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw std::runtime_error("Socket error " + std::to_string(errno));
        if (n == 1) header += c;
        abortTest(first, first);
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) return header;
        if (header.size() > kMaxHeader) throw std::runtime_error("Response end not found within first 10k of data");
        if (n < 0 && !waitSocket(fd, POLLIN, kWaitMs, first, first))
            throw std::runtime_error("Timeout receiving HTTP response");
    }
}

void sourceRelay::impl::cycle(socketHandle& sock, const relayUrl& first, std::vector<std::string>& info) {
    abortTest(first, first);
    relayUrl target = first;
    int redirects = 0;
    std::string header;
    for (;;) {
        connectTo(sock, target, first);
        header = readHeader(sock.get(), first);
        // The server's own words, fit for one log line; a refusal carries them in its error.
        const std::string shown = loggableText(header, kLoggedHeader);
        const refusedAnswer refused(shown, loggableText(header.substr(0, header.find("\r\n")), kLoggedHeader));
        const std::string::size_type letter = header.find_first_not_of(' ');
        if (letter == std::string::npos || (header[letter] != 'H' && header[letter] != 'I')) throw refused;
        const std::string::size_type blank = header.find(' ', letter);
        if (blank == std::string::npos) throw refused;
        const std::string::size_type digit = header.find_first_not_of(' ', blank);
        if (digit == std::string::npos) throw refused;
        if (header[digit] != '2' && header[digit] != '3') throw refused;
        info.push_back(shown);
        if (header[digit] == '2') break;

        info.push_back("Redirecting");
        if (++redirects > kMaxRedirects)
            throw std::runtime_error("Too many redirects for " + first.text());
        const std::string::size_type location = header.find("Location:");
        if (location == std::string::npos) throw std::runtime_error("Redirect without a location for " + first.text());
        const std::string::size_type colon = header.find(':', location);
        const std::string::size_type end = header.find("\r\n", colon);
        target = relayUrl(trim(header.substr(colon + 1, end - colon - 1)), first.m_priority);
        sock.reset();
    }

    std::map<std::string, std::string> fields;
    std::string rest = toLower(header.substr(header.find("\r\n") + 2));
    for (;;) {
        const std::string::size_type colon = rest.find(':');
        const std::string::size_type eol = rest.find("\r\n");
        if (colon == std::string::npos || eol == std::string::npos) break;
        if (colon < eol) fields[trim(rest.substr(0, colon))] = trim(rest.substr(colon + 1, eol - colon - 1));
        rest.erase(0, eol + 2);
    }
    const auto typeField = fields.find("content-type");
    std::string contentType = typeField == fields.end() ? std::string() : typeField->second;
    std::string subtype;
    int bitrate = 0;
    if (contentType.find("misc/helixon(") != std::string::npos) {
        bitrate = fields.count("helixon-avg-bitrate") ? atoiField(fields, "helixon-avg-bitrate")
                                                      : atoiField(fields, "helixon-bitrate");
        const std::string::size_type open = contentType.find('(');
        const std::string::size_type close = contentType.find(')');
        subtype = close == std::string::npos || close < open ? contentType.substr(open + 1)
                                                             : contentType.substr(open + 1, close - open - 1);
        const std::string::size_type slash = subtype.find('/');
        if (slash != std::string::npos) subtype = subtype.substr(slash + 1);
        refuseUndecodable(contentType, subtype, first);
        m_protocol.reset(new relay_vantor2(m_output, subtype, atoiField(fields, "helixon-max-msg")));
    } else if (contentType.find('/') == std::string::npos) {
        throw std::runtime_error("Unknown protocol " + loggableText(contentType));
    } else {
        bitrate = atoiField(fields, "icy-br");
        subtype = contentType.substr(contentType.find('/') + 1);
        refuseUndecodable(contentType, subtype, first);
        m_protocol.reset(new relay_vantor1(m_output, subtype, atoiField(fields, "icy-metaint")));
    }

    for (;;) {
        abortTest(first, first);
        {
            std::lock_guard<std::mutex> decoder(m_decoderLock);
            if (m_decoderReady) {
                setRelayActive(first, subtype, bitrate);
                break;
            }
        }
        if (pause(kPauseMs, false)) abortTest(first, first);
    }
    m_attempts.ended(info);
    info.clear();
    stream(sock.get(), first);
}

void sourceRelay::impl::stream(int fd, const relayUrl& first) {
    // A server that keeps the connection but sends less than half of real
    // time would starve the decoder. Measured by the frames it really sends:
    // the bit rate its header names may be anything.
    const double perWindow = kWaitMs / 1000.0 / 2;
    auto windowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    double windowStart = 0;
    for (;;) {
        abortTest(first, first);
        const relayAction a = m_protocol->timeSlice(fd);
        if (a.error) throw std::runtime_error(a.message);
        if (std::chrono::steady_clock::now() >= windowEnd) {
            if (m_protocol->audioSeconds() - windowStart < perWindow)
                throw std::runtime_error("Stream too slow from " + first.text());
            windowStart = m_protocol->audioSeconds();
            windowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        }
        if ((a.wantRead || a.wantWrite) &&
            !waitSocket(fd, static_cast<short>((a.wantRead ? POLLIN : 0) | (a.wantWrite ? POLLOUT : 0)), kWaitMs,
                        first, first))
            throw std::runtime_error("Timeout while waiting for data");
    }
}

sourceRelay::sourceRelay() = default;
sourceRelay::~sourceRelay() = default;

namespace {
std::mutex g_facadeLock;  // m_impl of every facade; before the impl's locks
}

void sourceRelay::start() { start(g_managerOutput); }

void sourceRelay::start(relayOutput& output) {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    if (m_impl) throw std::runtime_error("thread::start() - Already exists");
    std::unique_ptr<impl> made(new impl(output));
    made->start();
    m_impl = std::move(made);
}

void sourceRelay::stop() {
    std::unique_ptr<impl> gone;
    {
        std::lock_guard<std::mutex> guard(g_facadeLock);
        gone = std::move(m_impl);
    }
    // Joined outside the facade lock: the thread's last steps reach the
    // source-and-endpoint manager, whose callers ask isActive.
    gone.reset();
}

bool sourceRelay::isCreated() const noexcept {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    return m_impl != nullptr;
}

void sourceRelay::addRelayEvent(const std::string& url, int priority) {
    const relayUrl target(url, priority);
    std::lock_guard<std::mutex> guard(g_facadeLock);
    if (m_impl) m_impl->add(target);
}

void sourceRelay::removeRelayEvent(const std::string& url, int priority) {
    const relayUrl target(url, priority);
    std::lock_guard<std::mutex> guard(g_facadeLock);
    if (m_impl) m_impl->remove(target);
}

bool sourceRelay::isActive() {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    return m_impl && m_impl->isActive();
}

bool sourceRelay::waitForFirstStream(std::chrono::milliseconds limit, event* quit) {
    impl* relay;
    {
        std::lock_guard<std::mutex> guard(g_facadeLock);
        relay = m_impl.get();
    }
    // Not under the facade lock: a stream that takes the air asks isActive.
    // Only stop deletes the thread, on this same thread.
    return relay && relay->waitFirstAttempt(limit, quit);
}

bool sourceRelay::getStatus(std::string& type, int& bitrate, std::string& url) {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    return m_impl && m_impl->getStatus(type, bitrate, url);
}

void sourceRelay::setDecoderBusy() {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    if (m_impl) m_impl->setDecoderReady(false);
}

void sourceRelay::setDecoderReady() {
    std::lock_guard<std::mutex> guard(g_facadeLock);
    if (m_impl) m_impl->setDecoderReady(true);
}

void sourceRelay::endDecoding() noexcept {
    try {
        setDecoderReady();
    } catch (...) {
    }
}

bool sourceRelay::stream(std::string& name, std::string& type) {
    int bitrate = 0;
    std::string url;
    name.clear();
    return getStatus(type, bitrate, url);
}
