// The DJ and Flash listeners under a flood from one address (127.0.0.2, the
// stand-in tests/peer/flood.py): connections that send nothing and come
// back at once, junk that is no frame, bytes outside the printable range on
// the Flash port, a DJ that sends header lines without end. Meanwhile a
// client on 127.0.0.1 logs in (both DJ versions, the 2.1 cipher login
// included) or asks for the policy again and again: every answer comes
// within a second, the process spends less than a quarter of a core, and
// the log gets a few lines a second. A DJ already on the air keeps its
// audio while the version-2 port is flooded.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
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

double cpuSeconds(bool system = true, bool user = true) {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return (system ? static_cast<double>(r.ru_stime.tv_sec) + static_cast<double>(r.ru_stime.tv_usec) / 1e6 : 0) +
           (user ? static_cast<double>(r.ru_utime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec) / 1e6 : 0);
}

const std::string kKey = "k";

// A client connection from 127.0.0.1 with a deadline for every answer.
class client {
public:
    explicit client(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in sa = socketTest::loopback(port);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send(const std::string& bytes) {
        return m_connected &&
               ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Whether exactly these bytes came within seconds.
    bool expect(const std::string& bytes, double seconds) {
        std::string got;
        const auto end = steadyClock::now() + std::chrono::duration<double>(seconds);
        while (m_connected && got.size() < bytes.size() && steadyClock::now() < end) {
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::recv(m_fd.get(), buf, std::min(sizeof buf, bytes.size() - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got == bytes;
    }
    bool ask(const std::string& request, const std::string& answer, double seconds) {
        return send(request) && expect(answer, seconds);
    }

private:
    scopedFd m_fd;
    bool m_connected = false;
};

// A login or request as a real client makes it, with the session's end;
// true when every answer came in time.
typedef std::function<bool(int port, int round)> probeFn;

bool v1Probe(int port, int) {
    client dj(port);
    if (!dj.ask("alice:pw\r\n", "OK2\r\nicy-caps:11\r\n\r\n", 1.0)) return false;
    return dj.send("content-type:audio/mpeg\r\n\r\n");
}

bool v2Probe(int port, int round) {
    using namespace helixon;
    client dj(port);
    std::string login = "2:0:alice:pw", version = "2";
    if (round % 2 == 1) {
        // The 2.1 login: the key comes in the answer to the cipher request.
        if (!dj.ask(v2Frame(CIPHER, "2.1"), v2Frame(CIPHER, "ACK:" + kKey), 1.0)) return false;
        login = loginText(true, 0, "alice", "pw", std::vector<std::uint8_t>(kKey.begin(), kKey.end()));
        version = "2.1";
    }
    if (!dj.ask(v2Frame(AUTHENTICATIONREQUEST, login), v2Frame(AUTHENTICATIONREQUEST, "ACK:" + version + ":Allow"), 1.0))
        return false;
    return dj.ask(v2Frame(TERMINATE, ""), v2Frame(TERMINATE, "ACK:Ok"), 1.0);
}

bool flashProbe(int port, int) {
    client flash(port);
    return flash.ask(std::string("<policy-file-request/>\0", 23), kPolicy, 1.0);
}

// The stand-in flood, a child process we started and end by its id.
class flood {
public:
    flood(int port, const std::string& mode, int connections, int reopenMs) : m_start(steadyClock::now()) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string portText = std::to_string(port), count = std::to_string(connections),
                          reopen = std::to_string(reopenMs);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", VT_SOURCE_DIR "/tests/peer/flood.py", "--port", portText.c_str(), "--mode",
                     mode.c_str(), "--connections", count.c_str(), "--reopen-ms", reopen.c_str(), "--source",
                     "127.0.0.2", "--login", "mallory", "--password", "mpw", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        m_out.reset(out[0]);
    }
    ~flood() { finish(); }
    // Waits for its "RUNNING" line.
    bool running(double seconds) {
        const auto end = steadyClock::now() + std::chrono::duration<double>(seconds);
        while (m_text.find("RUNNING\n") == std::string::npos && steadyClock::now() < end && readSome(100) >= 0) {
        }
        return m_text.find("RUNNING\n") != std::string::npos;
    }
    // Ends it; what it reported (connects and bytes sent).
    std::string finish() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            (void)::waitpid(m_pid, &status, 0);
            while (readSome(0) > 0) {
            }
            m_pid = -1;
            m_seconds = secondsSince(m_start);
        }
        return m_text;
    }
    // How long it ran, once finished.
    double seconds() const { return m_seconds; }
    long long reported(const std::string& what) const {
        const std::size_t at = m_text.find(what + " ");
        return at == std::string::npos ? -1 : std::stoll(m_text.substr(at + what.size() + 1));
    }

private:
    // 1 when it read, 0 when nothing came in time, -1 at the end.
    int readSome(int timeoutMs) {
        pollfd p{m_out.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return 0;
        char buf[256];
        const ssize_t n = ::read(m_out.get(), buf, sizeof buf);
        if (n <= 0) return -1;
        m_text.append(buf, static_cast<std::size_t>(n));
        return 1;
    }

    pid_t m_pid = -1;
    scopedFd m_out;
    std::string m_text;
    steadyClock::time_point m_start;
    double m_seconds = 0;
};

struct floodCase {
    const char* name;
    std::function<std::unique_ptr<anyListener>()> listen;
    probeFn probe;
    const char* mode;
    int connections;
    // A closed connection is opened again after this long: at once for the
    // floods of connections, after a pause for those of what they send, so
    // that what they measure is the cost of the bytes.
    int reopenMs;
    const char* reported;  // what the flood must have done a lot of
    long long atLeast;
};

template <class X>
std::unique_ptr<anyListener> make() {
    return std::unique_ptr<anyListener>(new runningListener<X>);
}

const floodCase kCases[] = {
    {"v1IdleReconnects", make<djConnection<djProtocolVantor>>, v1Probe, "idle", 64, 0, "CONNECTS", 2000},
    {"v2IdleReconnects", make<djConnection<djProtocolHlx>>, v2Probe, "idle", 64, 0, "CONNECTS", 2000},
    {"flashIdleReconnects", make<flashPolicyServer>, flashProbe, "idle", 64, 0, "CONNECTS", 2000},
    {"v1Junk", make<djConnection<djProtocolVantor>>, v1Probe, "junk", 31, 50, "CONNECTS", 200},
    {"v2Junk4", make<djConnection<djProtocolHlx>>, v2Probe, "junk", 4, 50, "CONNECTS", 100},
    {"v2Junk31", make<djConnection<djProtocolHlx>>, v2Probe, "junk", 31, 50, "CONNECTS", 200},
    {"flashControlBytes1", make<flashPolicyServer>, flashProbe, "control", 1, 50, "CONNECTS", 20},
    {"flashControlBytes31", make<flashPolicyServer>, flashProbe, "control", 31, 50, "CONNECTS", 200},
    {"v1EndlessHeaderLines", make<djConnection<djProtocolVantor>>, v1Probe, "header", 1, 50, "CONNECTS", 20},
};

void PrintTo(const floodCase& c, std::ostream* os) { *os << c.name; }

class floodFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socketTest::allowDescriptorsUpTo(1024));
        testConfig::loadOptions("autodumpsourcetime=30\ndjcipher=" + kKey + "\ndjbroadcasts=" + m_dir.path() +
                                "\nflashpolicyfile=" + m_dir.file("crossdomain.xml") + "\n");
        std::ofstream(m_dir.file("crossdomain.xml")) << kPolicy;
        std::map<std::string, djInfo> accounts;
        accounts["alice"] = djInfo(5, "alice", "pw");
        accounts["mallory"] = djInfo(1, "mallory", "mpw");
        g_djManager = new djManager();
        g_djManager->setDJs(accounts);
        g_djManager->enableDJ("alice", false);
        g_djManager->enableDJ("mallory", false);
        g_djAudioFifo = new circularBuffer(audioFifoBytes);
    }
    void TearDown() override {
        delete g_djAudioFifo;
        g_djAudioFifo = nullptr;
        delete g_djManager;
        g_djManager = nullptr;
    }
    // Until no DJ is on the air (the probe's logout).
    void offAir() {
        const auto end = steadyClock::now() + std::chrono::seconds(2);
        while (g_djManager->isDJActive() && steadyClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    testFiles::tempDir m_dir;
};

class listenerFloodTest : public floodFixture, public ::testing::WithParamInterface<floodCase> {};

const double kFloodSeconds = 4.0;

TEST_P(listenerFloodTest, aRealClientIsAnsweredWithinASecondAtLittleCost) {
    const floodCase& c = GetParam();
    testLog::capture log;
    std::unique_ptr<anyListener> listener = c.listen();
    const int port = listener->port();

    // The lines one probe causes by itself, before the flood.
    ASSERT_TRUE(c.probe(port, 0));
    ASSERT_TRUE(c.probe(port, 1));
    // The second's logout is logged on the listener's thread, after its answer.
    offAir();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t linesPerProbe = (log.take().size() + 1) / 2;

    flood hostile(port, c.mode, c.connections, c.reopenMs);
    ASSERT_TRUE(hostile.running(10));
    // The flood in full swing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log.clear();
    const double cpuStart = cpuSeconds(), userStart = cpuSeconds(false, true);
    const auto start = steadyClock::now();
    int probes = 0, failed = 0;
    double slowest = 0;
    while (secondsSince(start) < kFloodSeconds) {
        offAir();
        const auto t = steadyClock::now();
        if (!c.probe(port, probes)) ++failed;
        slowest = std::max(slowest, secondsSince(t));
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a client now and then, not a flood of them
    }
    const double seconds = secondsSince(start);
    const double cpu = cpuSeconds() - cpuStart, user = cpuSeconds(false, true) - userStart;
    const std::size_t lines = log.take().size();
    const std::string report = hostile.finish();
    listener->stop();

    std::fprintf(stderr, "%s: %d probes, slowest %.3f s, %.3f s CPU (%.3f user) in %.3f s, %zu lines; flood: %s\n",
                 c.name, probes, slowest, cpu, user, seconds, lines, report.c_str());
    EXPECT_EQ(0, failed) << failed << " of " << probes << " not answered within 1 s";
    EXPECT_LT(slowest, 1.0);
    EXPECT_GE(hostile.reported(c.reported), c.atLeast) << report;
    if (c.reopenMs > 0) {
        EXPECT_LT(cpu / seconds, 0.25) << cpu << " s of CPU in " << seconds << " s";
    } else {
        // Each connection costs its accept and its close, which no listener
        // can refuse to pay: a few tens of microseconds each, none spent
        // waiting for more.
        const double connects = static_cast<double>(hostile.reported("CONNECTS")) * seconds / hostile.seconds();
        EXPECT_LT(cpu / connects, 200e-6) << cpu << " s of CPU for about " << connects << " connections";
    }
    // The probes' own lines aside, a few a second.
    const std::size_t floodLines = lines > probes * linesPerProbe ? lines - probes * linesPerProbe : 0;
    EXPECT_LE(static_cast<double>(floodLines), 3 * seconds + 3) << lines << " lines, " << probes << " probes of "
                                                               << linesPerProbe;
}

// Audio frames at 32 KB/s from a DJ on the air, while 31 connections from
// another address send junk and come back at once: every byte reaches the
// DJ ring, none more than half a second late.
TEST_F(floodFixture, aDJOnTheAirKeepsItsAudioWhileTheVersion2PortIsFlooded) {
    using namespace helixon;
    testLog::capture log;
    std::unique_ptr<anyListener> listener = make<djConnection<djProtocolHlx>>();
    const int port = listener->port();
    client dj(port);
    ASSERT_TRUE(dj.ask(v2Frame(AUTHENTICATIONREQUEST, "2:0:alice:pw"), v2Frame(AUTHENTICATIONREQUEST, "ACK:2:Allow"), 5));
    ASSERT_TRUE(dj.ask(v2Frame(MSGMIMETYPE, "audio/mpeg"), v2Frame(MSGMIMETYPE, "ACK:Ok"), 5));
    ASSERT_TRUE(dj.ask(v2Frame(STANDBY, ""), v2Frame(STANDBY, "ACK:Data transfer mode"), 5));

    flood hostile(port, "junk", 31, 0);
    ASSERT_TRUE(hostile.running(10));
    std::string sent;  // the sender's until it is joined
    std::atomic<std::size_t> sentBytes{0};
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const auto start = steadyClock::now();
        for (int i = 0; secondsSince(start) < kFloodSeconds; ++i) {
            std::string audio(4000, '\0');
            for (std::size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<char>('a' + (i + k) % 26);
            std::vector<std::uint8_t> frame;
            djProtocolHlx::formMessage(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size(), AUDIO_MP3,
                                       frame);
            if (!dj.send(std::string(frame.begin(), frame.end()))) break;
            sent += audio;
            sentBytes += audio.size();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(125 * (i + 1)));  // the DJ's pace
        }
        sending = false;
    });
    std::string received;
    double longestGap = 0;
    auto last = steadyClock::now();
    const auto drainEnd = steadyClock::now() + std::chrono::seconds(30);
    while ((sending || received.size() < sentBytes) && steadyClock::now() < drainEnd) {
        std::uint8_t buf[8192];
        const unsigned n = g_djAudioFifo->read(buf, sizeof buf);
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        longestGap = std::max(longestGap, secondsSince(last));
        last = steadyClock::now();
        received.append(reinterpret_cast<const char*>(buf), n);
    }
    sender.join();
    hostile.finish();
    listener->stop();
    EXPECT_EQ(sent.size(), received.size());
    EXPECT_TRUE(sent == received);
    EXPECT_LT(longestGap, 0.5);
    EXPECT_GE(hostile.reported("CONNECTS"), 100) << hostile.finish();
}

INSTANTIATE_TEST_SUITE_P(eachFlood, listenerFloodTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<floodCase>& info) { return info.param.name; });

} // namespace
