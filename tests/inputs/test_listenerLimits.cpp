// The listeners of the live inputs against clients that never log in, on
// loopback addresses: with hundreds of idle and trickling connections open,
// a DJ (or a Flash client) is still served at once and every hostile
// connection is closed within 11 s of its accept; a flood of connections
// from one address closes none of another's and no login that has arrived;
// with no descriptors left, a listener whose accept keeps failing rests
// instead of spinning and still stops at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "inputs/djProtocolHlx.h"
#include "inputs/djProtocolVantor.h"
#include "inputs/listenerTestSupport.h"
#include "inputs/microServer.h"
#include "output/helixonFrame.h"
#include "programming/djManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/socketTestUtil.h"

namespace {

using socketTest::scopedFd;
using namespace listenerTest;

struct listenerKind {
    const char* name;
    std::function<std::unique_ptr<anyListener>()> make;
    std::string login;     // what an authorised client sends
    std::string reply;     // what it gets back
    bool stays;            // it stays connected after the reply (a DJ on the air)
    std::string trickle;   // a login or request that never completes, sent a byte at a time
    std::string waitedFor; // in the listener's warning
};

const listenerKind kKinds[] = {
    {"v1DJ", [] { return std::unique_ptr<anyListener>(new runningListener<djConnection<djProtocolVantor>>); },
     // The header follows at once: a DJ that never ends it is dropped after 10 s.
     "alice:pw\r\ncontent-type:audio/mpeg\r\n\r\n", "OK2\r\nicy-caps:11\r\n\r\n", true, std::string(100, 'a'), "login"},
    {"v2DJ", [] { return std::unique_ptr<anyListener>(new runningListener<djConnection<djProtocolHlx>>); },
     v2Frame(helixon::AUTHENTICATIONREQUEST, "2:0:alice:pw"), v2Frame(helixon::AUTHENTICATIONREQUEST, "ACK:2:Allow"),
     true, std::string("\x5A\x00\x10\x01\x03\xE8", 6) + std::string(100, 'x'), "login"},
    {"flashPolicy", [] { return std::unique_ptr<anyListener>(new runningListener<flashPolicyServer>); },
     std::string("<policy-file-request/>\0", 23), kPolicy, false, "<policy-file-request" + std::string(80, ' '),
     "request"},
};

void PrintTo(const listenerKind& kind, std::ostream* os) { *os << kind.name; }

// A client connection that remembers when it was established and when the
// server closed it.
struct peer {
    scopedFd fd;
    steadyClock::time_point connected;
    double closedAfter = -1;  // seconds from connected; -1 while open
    std::size_t sent = 0;     // trickled bytes
};

// from: the local address (any of 127/8 is loopback); null for 127.0.0.1.
bool connectTo(int port, peer& p, const char* from = nullptr) {
    p.fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        if (::bind(p.fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
    }
    const sockaddr_in sa = socketTest::loopback(port);
    if (::connect(p.fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
    p.connected = steadyClock::now();
    return true;
}

// Reads what there is; marks the peer closed at an end or a reset.
void notice(peer& p) {
    char buf[4096];
    const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        p.closedAfter = secondsSince(p.connected);
}

// Everything until the expected bytes came or the time passed.
std::string readFor(int fd, std::size_t expected, double seconds) {
    std::string out;
    const auto end = steadyClock::now() + std::chrono::duration<double>(seconds);
    while (out.size() < expected && steadyClock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, expected - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class listenerLimitsTest : public ::testing::TestWithParam<listenerKind> {
protected:
    void SetUp() override {
        // About 350 descriptors: the clients and the listener's own side.
        ASSERT_TRUE(socketTest::allowDescriptorsUpTo(1024));
        testConfig::loadOptions("autodumpsourcetime=60\ndjcipher=k\ndjbroadcasts=" + m_dir.path() +
                                "\nflashpolicyfile=" + m_dir.file("crossdomain.xml") + "\n");
        std::ofstream(m_dir.file("crossdomain.xml")) << kPolicy;
        std::map<std::string, djInfo> accounts;
        accounts["alice"] = djInfo(5, "alice", "pw");
        g_djManager = new djManager();
        g_djManager->setDJs(accounts);
        g_djManager->enableDJ("alice", true);
        g_djAudioFifo = new circularBuffer(audioFifoBytes);
    }
    void TearDown() override {
        delete g_djAudioFifo;
        g_djAudioFifo = nullptr;
        delete g_djManager;
        g_djManager = nullptr;
    }

    testFiles::tempDir m_dir;
};

TEST_P(listenerLimitsTest, hostileClientsLeaveRoomAndAreClosedWithinElevenSeconds) {
    const listenerKind& kind = GetParam();
    testLog::capture log;
    std::unique_ptr<anyListener> listener = kind.make();
    const int port = listener->port();

    std::vector<std::unique_ptr<peer>> idle, trickling;
    const auto trickleAll = [&] {
        for (auto& p : trickling)
            if (p->closedAfter < 0 && p->sent < kind.trickle.size())
                (void)::send(p->fd.get(), &kind.trickle[p->sent++], 1, MSG_NOSIGNAL);
    };
    // 200 idle and 64 trickling clients, mixed, three from each address
    // (fewer than one address may hold).
    std::vector<std::string> addresses;
    for (int i = 0; i < 264 / 3 + 14; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
    for (int i = 0; i < 264; ++i) {
        std::unique_ptr<peer> p(new peer);
        ASSERT_TRUE(connectTo(port, *p, addresses[i / 3].c_str())) << i;
        (i % 4 == 1 ? trickling : idle).push_back(std::move(p));
    }
    trickleAll();

    // The authorised client is served at once, though every slot was taken.
    peer authorised;
    const auto loginStart = steadyClock::now();
    ASSERT_TRUE(connectTo(port, authorised));
    ASSERT_EQ(static_cast<ssize_t>(kind.login.size()),
              ::send(authorised.fd.get(), kind.login.data(), kind.login.size(), MSG_NOSIGNAL));
    EXPECT_EQ(kind.reply, readFor(authorised.fd.get(), kind.reply.size(), 1.0));
    EXPECT_LT(secondsSince(loginStart), 1.0);

    // More arrive afterwards: a DJ on the air is never the one that makes room.
    for (int i = 0; i < 40; ++i) {
        std::unique_ptr<peer> p(new peer);
        ASSERT_TRUE(connectTo(port, *p, addresses[264 / 3 + i / 3].c_str()));
        idle.push_back(std::move(p));
    }

    std::vector<peer*> hostile;
    for (auto* group : {&idle, &trickling})
        for (auto& p : *group) hostile.push_back(p.get());
    const auto lastConnect = steadyClock::now();
    auto nextTrickle = steadyClock::now();
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<peer*> open;
        for (peer* p : hostile)
            if (p->closedAfter < 0) {
                fds.push_back({p->fd.get(), POLLIN, 0});
                open.push_back(p);
            }
        if (open.empty() || secondsSince(lastConnect) > 12) break;
        if (steadyClock::now() >= nextTrickle) {
            trickleAll();
            nextTrickle += std::chrono::milliseconds(500);
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) notice(*open[i]);
    }
    std::size_t late = 0, neverClosed = 0;
    for (const peer* p : hostile) {
        if (p->closedAfter < 0)
            ++neverClosed;
        else if (p->closedAfter > 11.0)
            ++late;
    }
    EXPECT_EQ(0u, neverClosed);
    EXPECT_EQ(0u, late);

    if (kind.stays) {
        notice(authorised);
        EXPECT_LT(authorised.closedAfter, 0) << "the logged-in DJ was closed";
        EXPECT_TRUE(g_djManager->isDJActive());
    }

    // A few warnings in all, which together count every hostile connection.
    const std::regex closedLine("^W \\[MICROSERVER\\] .* [0-9]+: closed ([0-9]+) connections? without a complete " +
                                kind.waitedFor + " \\(([0-9]+) after 10 s, ([0-9]+) to make room\\)$");
    std::size_t counted = 0, lines = 0;
    const auto waitEnd = steadyClock::now() + std::chrono::seconds(3);
    while (counted < hostile.size() && steadyClock::now() < waitEnd) {
        counted = lines = 0;
        for (const std::string& l : log.lines()) {
            std::smatch m;
            if (!std::regex_match(l, m, closedLine)) continue;
            ++lines;
            counted += std::stoul(m[1]);
        }
        if (counted < hostile.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(hostile.size(), counted);
    EXPECT_LE(lines, 4u);
    listener->stop();
}

// Waits until the peer has taken every byte sent on fd (its kernel has
// acknowledged them): they have arrived, though not yet been read.
bool arrived(int fd) {
    const auto end = steadyClock::now() + std::chrono::seconds(5);
    for (int unsent = 1; steadyClock::now() < end;) {
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return false;
        if (unsent == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Opens n connections from one address and waits until the listener has
// closed all but the few that one address may hold: the flood has been
// accepted and dealt with.
std::vector<std::unique_ptr<peer>> floodFrom(int port, const char* from, std::size_t n) {
    std::vector<std::unique_ptr<peer>> flood;
    for (std::size_t i = 0; i < n; ++i) {
        std::unique_ptr<peer> p(new peer);
        EXPECT_TRUE(connectTo(port, *p, from)) << i;
        flood.push_back(std::move(p));
    }
    const auto end = steadyClock::now() + std::chrono::seconds(8);
    for (;;) {
        std::size_t open = 0;
        for (auto& p : flood) {
            if (p->closedAfter < 0) notice(*p);
            if (p->closedAfter < 0) ++open;
        }
        if (open <= microServer::maxWaitingPerAddress || steadyClock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return flood;
}

// A client that opens many connections while a DJ is between its round
// trips (connected and not yet logged in, or past the version-2.1 cipher
// request) closes only its own; a login that has arrived is answered even
// when the flood comes from the same address.
TEST_P(listenerLimitsTest, aFloodFromOneAddressClosesNoLoginOfAnother) {
    const listenerKind& kind = GetParam();
    std::unique_ptr<anyListener> listener = kind.make();
    const int port = listener->port();
    const std::size_t kFlood = 3 * microServer::maxConnections;
    {
        peer dj;
        ASSERT_TRUE(connectTo(port, dj, "127.0.0.1"));
        std::string login = kind.login, reply = kind.reply;
        if (std::string(kind.name) == "v2DJ") {
            // The 2.1 login: the cipher request and its answer come first.
            const std::string cipher = v2Frame(helixon::CIPHER, "2.1");
            ASSERT_EQ(static_cast<ssize_t>(cipher.size()), ::send(dj.fd.get(), cipher.data(), cipher.size(), MSG_NOSIGNAL));
            const std::string ack = v2Frame(helixon::CIPHER, "ACK:k");
            ASSERT_EQ(ack, readFor(dj.fd.get(), ack.size(), 5));
            login = v2Frame(helixon::AUTHENTICATIONREQUEST, helixon::loginText(true, 0, "alice", "pw", {'k'}));
            reply = v2Frame(helixon::AUTHENTICATIONREQUEST, "ACK:2.1:Allow");
        }
        const auto flood = floodFrom(port, "127.0.0.2", kFlood);
        std::size_t closed = 0;
        for (const auto& p : flood) closed += p->closedAfter >= 0;
        EXPECT_GE(closed, kFlood - microServer::maxWaitingPerAddress);
        ASSERT_EQ(static_cast<ssize_t>(login.size()), ::send(dj.fd.get(), login.data(), login.size(), MSG_NOSIGNAL));
        EXPECT_EQ(reply, readFor(dj.fd.get(), reply.size(), 5));
    }
    // The first DJ's logout, before the second logs in.
    for (int i = 0; kind.stays && i < 500 && g_djManager->isDJActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // The login has arrived, then the same address floods before the
        // listener has read it.
        peer dj;
        ASSERT_TRUE(connectTo(port, dj, "127.0.0.3"));
        ASSERT_EQ(static_cast<ssize_t>(kind.login.size()),
                  ::send(dj.fd.get(), kind.login.data(), kind.login.size(), MSG_NOSIGNAL));
        ASSERT_TRUE(arrived(dj.fd.get()));
        const auto flood = floodFrom(port, "127.0.0.3", kFlood);
        EXPECT_EQ(kind.reply, readFor(dj.fd.get(), kind.reply.size(), 5));
    }
    listener->stop();
}

// What a child process measures of a listener whose accept fails for want
// of descriptors.
struct starvedListener {
    double cpuSeconds = -1;     // of the whole process over kStarvedSeconds
    double stopSeconds = -1;    // stop and join
    int failureWarnings = -1;   // "accept failed" lines
    int recovered = 0;          // accepting again once descriptors were free
};
const double kStarvedSeconds = 2.0;

bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The child's side: the listener, no descriptor left, the parent's clients
// waiting in the queue; then the descriptors come back and the listener stops.
int runStarvedListener(const listenerKind& kind, int toParent, int fromParent) {
    testLog::capture log;
    std::unique_ptr<anyListener> listener = kind.make();
    const int port = listener->port();
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    std::vector<int> filler;
    filler.reserve(64);
    for (int fd; (fd = ::dup(fromParent)) >= 0;) filler.push_back(fd);
    if (::write(toParent, &port, sizeof port) != sizeof port) return 3;
    char go = 0;
    if (!readAll(fromParent, &go, 1, 10000)) return 4;
    starvedListener m;
    const double cpuStart = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kStarvedSeconds));  // time is what is measured
    m.cpuSeconds = processCpuSeconds() - cpuStart;
    for (int fd : filler) ::close(fd);
    m.recovered = log.waitFor("accepting again after", 3.0) ? 1 : 0;
    const auto stopStart = steadyClock::now();
    listener->stop();
    m.stopSeconds = secondsSince(stopStart);
    m.failureWarnings = static_cast<int>(log.count(": accept failed (Too many open files)"));
    return ::write(toParent, &m, sizeof m) == sizeof m ? 0 : 5;
}

TEST_P(listenerLimitsTest, acceptWithoutDescriptorsRestsAndStopsAtOnce) {
#ifdef VT_SANITIZE_UNDEFINED
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own, which this test takes away";
#endif
    int toParent[2], toChild[2];
    ASSERT_EQ(0, ::pipe(toParent));
    ASSERT_EQ(0, ::pipe(toChild));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        ::_exit(runStarvedListener(GetParam(), toParent[1], toChild[0]));
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    scopedFd fromChild(toParent[0]), toTheChild(toChild[1]);
    int port = 0;
    std::vector<std::unique_ptr<peer>> waiting;
    starvedListener m;
    if (readAll(fromChild.get(), &port, sizeof port, 10000)) {
        for (int i = 0; i < 3; ++i) {
            waiting.emplace_back(new peer);
            EXPECT_TRUE(connectTo(port, *waiting.back()));
        }
        const char go = 1;
        EXPECT_EQ(1, ::write(toTheChild.get(), &go, 1));
        EXPECT_TRUE(readAll(fromChild.get(), &m, sizeof m, 20000));
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_LT(m.cpuSeconds, 0.05 * kStarvedSeconds);
    EXPECT_LT(m.stopSeconds, 1.0);
    EXPECT_EQ(1, m.failureWarnings);
    EXPECT_EQ(1, m.recovered);
}

INSTANTIATE_TEST_SUITE_P(eachListener, listenerLimitsTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<listenerKind>& info) { return info.param.name; });

} // namespace
