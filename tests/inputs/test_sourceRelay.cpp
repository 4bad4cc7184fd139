// The relay thread against a server inside the test: the decoder hand-over,
// giving the air back, and stops that end every wait at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../common/logCapture.h"
#include "inputs/sourceRelay.h"
#include "relayTestSupport.h"
#include "support/socketHandle.h"

using namespace relaytest;

namespace {

// Accepts on 127.0.0.1, answers every request with a version-1 reply and a
// few audio bytes, then keeps the connection open and silent until it goes.
class holdingServer {
public:
    holdingServer() {
        m_listen.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen.get(), 8) != 0 ||
            getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(m_stop) != 0)
            throw std::runtime_error("holdingServer");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~holdingServer() {
        if (write(m_stop[1], "x", 1) != 1) {
        }
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port) + "/s"; }
    int accepted() const { return m_accepted.load(); }

private:
    void run() {
        std::vector<socketHandle> open;
        for (;;) {
            pollfd p[2] = {{m_listen.get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) return;
            if (p[1].revents) return;
            socketHandle c(accept(m_listen.get(), nullptr, nullptr));
            if (!c.valid()) continue;
            ++m_accepted;
            std::string request;
            char buf[512];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.0 200 OK\r\ncontent-type: audio/mpeg\r\n\r\nabcdef";
            if (send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
            }
            open.push_back(std::move(c));
        }
    }

    socketHandle m_listen;
    int m_stop[2];
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The URL of a bound port that refuses connections or, listening, one that never accepts
// them; empty when the socket could not be set up.
std::string silentUrl(socketHandle& s, bool listening) {
    s.reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && listen(s.get(), 8) != 0))
        return std::string();
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/s";
}

} // namespace

TEST(sourceRelay, goesOnTheAirOnlyOnceTheDecoderIsReady) {
    testLog::capture log;
    keptOutput out;
    holdingServer server;
    sourceRelay relay;
    EXPECT_FALSE(relay.isCreated());
    relay.addRelayEvent(server.url(), 1);  // before start: nothing is queued
    relay.start(out);
    EXPECT_TRUE(relay.isCreated());
    EXPECT_FALSE(eventually([&] { return server.accepted() > 0; }, 0.3));

    relay.setDecoderBusy();
    relay.addRelayEvent(server.url(), 1);
    ASSERT_TRUE(eventually([&] { return server.accepted() == 1; }));
    EXPECT_FALSE(eventually([&] { return relay.isActive(); }, 1.5));  // still busy decoding the last stream
    relay.setDecoderReady();
    ASSERT_TRUE(eventually([&] { return relay.isActive(); }));
    std::string name = "x", type;
    EXPECT_TRUE(relay.stream(name, type));
    EXPECT_EQ(name, "");
    EXPECT_EQ(type, "mpeg");
    ASSERT_TRUE(eventually([&] { return out.m_ring.fill() == 6; }));

    // The stream is silent: removing it wakes the wait at once.
    const auto removed = std::chrono::steady_clock::now();
    relay.removeRelayEvent(server.url(), 1);
    ASSERT_TRUE(eventually([&] { return !relay.isActive(); }));
    EXPECT_LT(secondsSince(removed), 5.0);
    EXPECT_TRUE(eventually([&] { return out.m_forgets.load() == 1 && out.m_ring.fill() == 0; }));
    relay.stop();
    EXPECT_FALSE(relay.isCreated());
    EXPECT_TRUE(log.contains("I [SOURCERELAY] Thread starting"));
}

// Right after start-up the decode thread has not looked at the relay yet (it plays the
// playlist's first track): the relay takes the air at once all the same, and its stream starts
// with its own audio, not with what the ring held before.
TEST(sourceRelay, takesTheAirRightAfterStartWithAnEmptiedRing) {
    keptOutput out;
    const std::uint8_t stale[] = {'s', 't', 'a', 'l', 'e'};
    ASSERT_EQ(5u, out.m_ring.write(stale, 5));
    holdingServer server;
    sourceRelay relay;
    relay.start(out);
    const auto added = std::chrono::steady_clock::now();
    relay.addRelayEvent(server.url(), 1);
    ASSERT_TRUE(eventually([&] { return relay.isActive(); }));
    EXPECT_LT(secondsSince(added), 1.0);
    ASSERT_TRUE(eventually([&] { return out.m_ring.fill() == 6; }));
    std::uint8_t got[6] = {};
    ASSERT_EQ(6u, out.m_ring.read(got, 6));
    EXPECT_EQ("abcdef", std::string(reinterpret_cast<const char*>(got), 6));
    relay.stop();
}

TEST(sourceRelay, aStopEndsEveryWaitAtOnce) {
    struct stage {
        const char* name;
        bool addUrl;
        bool decoderReady;
    };
    static const stage kStages[] = {
        {"an empty list", false, true},
        {"the decoder hand-over", true, false},
        {"a silent stream", true, true},
    };
    for (const stage& s : kStages) {
        keptOutput out;
        holdingServer server;
        sourceRelay relay;
        relay.start(out);
        if (!s.decoderReady) relay.setDecoderBusy();
        if (s.addUrl) {
            relay.addRelayEvent(server.url(), 1);
            ASSERT_TRUE(eventually([&] { return server.accepted() == 1; })) << s.name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto stopped = std::chrono::steady_clock::now();
        relay.stop();
        EXPECT_LT(secondsSince(stopped), 2.0) << s.name;
        EXPECT_FALSE(relay.isActive());
    }
}

// The start-up's wait for a relay event that runs already: over at once without a URL, at the
// stream's start, at the end of a try that failed, and at its limit for a try that hangs.
TEST(sourceRelay, theFirstStreamIsWaitedForAtMostOneTry) {
    struct waitCase {
        const char* name;
        int listen;  // 0: the holding server, 1: a port nobody listens on, 2: a listener that never accepts
        bool addUrl;
        bool streams;
        double atMost;  // seconds
    };
    static const waitCase kCases[] = {
        {"no relay event", 0, false, false, 1.0},
        {"a stream", 0, true, true, 5.0},
        {"a refused connection", 1, true, false, 5.0},
        // Its limit is 3 s; the try itself would take 15 s to give up.
        {"a server that never answers", 2, true, false, 10.0},
    };
    for (const waitCase& c : kCases) {
        SCOPED_TRACE(c.name);
        keptOutput out;
        holdingServer server;
        std::string url = server.url();
        socketHandle silent;
        if (c.listen != 0) {
            url = silentUrl(silent, c.listen == 2);
            ASSERT_FALSE(url.empty());
        }
        sourceRelay relay;
        relay.start(out);
        if (c.addUrl) relay.addRelayEvent(url, 1);
        const auto begin = std::chrono::steady_clock::now();
        const std::chrono::milliseconds limit(c.listen == 2 ? 3000 : 20000);
        EXPECT_EQ(c.streams, relay.waitForFirstStream(limit));
        EXPECT_LT(secondsSince(begin), c.atMost);
        if (c.listen == 2) {
            EXPECT_GE(secondsSince(begin), 2.9);
        }
        relay.stop();
    }
}

// A quit during the start-up wait ends it, though the try goes on for 15 s.
TEST(sourceRelay, aQuitEndsTheWaitForTheFirstStream) {
    keptOutput out;
    socketHandle silent;
    const std::string url = silentUrl(silent, true);
    ASSERT_FALSE(url.empty());
    sourceRelay relay;
    relay.start(out);
    relay.addRelayEvent(url, 1);
    event quit(true);
    std::chrono::steady_clock::time_point set;
    std::thread signaller([&] {
        set = std::chrono::steady_clock::now();
        quit.set();
    });
    EXPECT_FALSE(relay.waitForFirstStream(std::chrono::milliseconds(600000), &quit));
    signaller.join();
    EXPECT_LT(secondsSince(set), 5.0);
    relay.stop();
}
