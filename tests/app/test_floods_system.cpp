// Floods from one address (127.0.0.2) against each HTTP path of the real
// vt_coder that a stranger reaches: the VU stream past its 32 clients, the
// title server (plain requests, 12 KB URLs, wrong DJ passwords while a DJ is
// on the air) and the admin API (wrong passwords). Throughout each flood,
// from 127.0.0.1, an authorised admin request and real DJ logins (version 1,
// version 2 and its 2.1 cipher form) are answered within a second, the log
// grows by a few lines a second, and the program's own CPU time stays under
// a quarter of a core.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/apiTestSupport.h"
#include "app/djLoginProbe.h"
#include "common/freePort.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

typedef std::chrono::steady_clock steadyClock;

const char* const kFlooder = "127.0.0.2";
const double kFloodSeconds = 4;

// The program's CPU time so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // from the state (field 3) on: utime is field 14, stime field 15
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Threads that each send the request on a new connection from the
// flooder's address and read the answer to its end, again and again. They
// reset their connections, so that no port of either side waits out its
// close.
class flood {
public:
    flood(int port, std::string request, int threads = 8) : m_port(port), m_request(std::move(request)) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
    }
    ~flood() { stop(); }
    void stop() {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }
    unsigned long requests() const { return m_requests.load(); }

private:
    void run() {
        while (!m_stop) {
            const int fd = apiTest::connectLoopback(m_port, kFlooder);
            if (fd < 0) continue;
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            std::size_t sent = 0;
            while (sent < m_request.size()) {
                const ssize_t n = ::send(fd, m_request.data() + sent, m_request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                char buffer[4096];
                if (::poll(&p, 1, 2000) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
            ::close(fd);
            ++m_requests;
        }
    }

    const int m_port;
    const std::string m_request;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_requests{0};
    std::vector<std::thread> m_threads;
};

// What a flood cost and how the others fared meanwhile.
struct floodResult {
    unsigned long requests = 0;
    double seconds = 0;
    double cores = 0;             // the program's CPU time over the time taken
    double linesPerSecond = 0;    // log lines that are not the probes'
    double slowestAdmin = 0;
    double slowestLogin = 0;
    int rounds = 0;
    std::vector<std::string> failures;
};

class FloodSystem : public ::testing::Test {
protected:
    void SetUp() override {
        m_djPort2 = testPorts::freeTcpPort(20000);
        ASSERT_NE(0, m_djPort2);
        std::string options = "djport2=" + std::to_string(m_djPort2) + "\nautodumpsourcetime=30\ndjdebug=1\n";
        int n = 0;
        for (const char* login : {"night", "one", "two", "three"}) {
            ++n;
            options += "djlogin_" + std::to_string(n) + "=" + login + "\ndjpassword_" + std::to_string(n) + "=pw-" +
                       login + "\ndjpriority_" + std::to_string(n) + "=1\n";
        }
        m_coder.reset(new coderRun(options, true, 60, [](coderRun& c) {
            std::ofstream(c.file("calendar.xml")) << systest::calendarWithDJs({"night", "one", "two", "three"});
        }));
        ASSERT_TRUE(m_coder->started()) << m_coder->failure();
        for (const char* login : {"night", "one", "two", "three"})
            ASSERT_TRUE(m_coder->waitLog(std::string("D [DJMGR] DJ `") + login + "' enabled")) << m_coder->failure();
        ASSERT_TRUE(m_coder->waitLog("I [MAIN] Vantor 2 receiver thread starting")) << m_coder->failure();
    }
    void TearDown() override {
        if (m_coder && HasFailure()) std::fprintf(stderr, "%s\n", m_coder->failure().c_str());
    }

    // A line that the probes cause, not the flood.
    static bool probeLine(const std::string& line) {
        if (line.find("Receiving DJ metadata \"Real\"") != std::string::npos ||
            line.find("Relaying DJ metadata") != std::string::npos)
            return true;
        for (const char* login : {"one", "two", "three"})
            if (line.find(std::string("`") + login + "'") != std::string::npos ||
                line.find(std::string("\"") + login + "\"") != std::string::npos)
                return true;
        return false;
    }
    // Lines the flood may have caused: all but those of the probes and of
    // the DJ ports, which no flood here reaches.
    std::size_t floodLines() const {
        std::size_t n = 0;
        for (const std::string& l : m_coder->log()) {
            bool dj = probeLine(l);
            for (const char* tag : {"[DJMGR]", "[DJPROTOCOLVANTOR]", "[DJPROTOCOLHLX]"})
                dj = dj || l.compare(2, std::strlen(tag), tag) == 0;
            n += dj ? 0 : 1;
        }
        return n;
    }

    // One login of the probe's kind, then its end in the log when granted.
    void probeLogin(int kind, bool grant, floodResult& r) {
        static const char* const kLogins[] = {"one", "two", "three"};
        const std::string login = kLogins[kind];
        const std::string done = "I [DJMGR] DJ `" + login + "' is done.";
        const std::size_t before = systest::countOf(m_coder->log(), done);
        const djProbe::answer a = kind == 0 ? djProbe::loginV1(m_coder->djPort() + 1, login, "pw-" + login)
                                            : djProbe::loginV2(m_djPort2, login, "pw-" + login, kind == 2);
        r.slowestLogin = std::max(r.slowestLogin, a.seconds);
        if (!a.answered || (grant && !a.granted))
            r.failures.push_back(login + ": " + (a.answered ? "refused: " : "no answer: ") + a.reply);
        else if (a.granted && !m_coder->waitLog(done, 10, before + 1))
            r.failures.push_back(login + " never done");
    }

    // The flood for kFloodSeconds while the probes go round.
    floodResult during(flood& f, bool grant, const std::function<void(floodResult&)>& extra = nullptr) {
        floodResult r;
        const std::size_t linesBefore = floodLines();
        const double cpuBefore = cpuSeconds(m_coder->process().pid());
        const steadyClock::time_point start = steadyClock::now();
        const unsigned long requestsBefore = f.requests();
        while (steadyClock::now() - start < std::chrono::duration<double>(kFloodSeconds)) {
            const steadyClock::time_point t = steadyClock::now();
            const apiTest::httpReply admin = m_coder->api("op=test&seq=1");
            r.slowestAdmin = std::max(r.slowestAdmin, std::chrono::duration<double>(steadyClock::now() - t).count());
            if (admin.status != "HTTP/1.1 200 OK") r.failures.push_back("admin: " + admin.raw.substr(0, 80));
            for (int kind = 0; kind < 3; ++kind) probeLogin(kind, grant, r);
            if (extra) extra(r);
            ++r.rounds;
            // a round every tenth of a second or so is the probes' own pace
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        r.seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
        r.requests = f.requests() - requestsBefore;
        r.cores = (cpuSeconds(m_coder->process().pid()) - cpuBefore) / r.seconds;
        f.stop();
        r.linesPerSecond = static_cast<double>(floodLines() - linesBefore) / r.seconds;
        std::printf("%lu requests in %.1f s, %.2f cores, %.1f lines/s, %d rounds, admin %.3f s, login %.3f s\n",
                    r.requests, r.seconds, r.cores, r.linesPerSecond, r.rounds, r.slowestAdmin, r.slowestLogin);
        return r;
    }

    static void expectServed(const floodResult& r) {
        EXPECT_TRUE(r.failures.empty()) << r.failures.front();
        EXPECT_GT(r.rounds, 0);
        EXPECT_LT(r.slowestAdmin, 1.0);
        EXPECT_LT(r.slowestLogin, 1.0);
        EXPECT_LE(r.linesPerSecond, 5.0);
        EXPECT_GT(r.requests, 100u);
        // each path cost a core at such a flood; the pacing of one address
        // leaves it a small share
        EXPECT_LT(r.cores, 0.25);
    }

    int m_djPort2 = 0;
    std::unique_ptr<coderRun> m_coder;
};

TEST_F(FloodSystem, VUStreamsPastTheirLimit) {
    // the flooder holds every VU stream, then asks for more without pause
    std::vector<int> streams;
    const std::string request = "GET /vu.bin HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 32; ++i) {
        const int fd = apiTest::connectLoopback(m_coder->adminPort(), kFlooder);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        streams.push_back(fd);
    }
    const std::string refusal = "W [VUMETERSTREAM] Could not start vuMeter stream because 32 streams are running already";
    (void)apiTest::httpExchange(m_coder->adminPort(), request, 15, kFlooder);
    ASSERT_TRUE(m_coder->waitLog(refusal)) << m_coder->failure();
    flood f(m_coder->adminPort(), request);
    expectServed(during(f, true));
    for (int fd : streams) ::close(fd);
}

TEST_F(FloodSystem, TitleServerRequests) {
    flood f(m_coder->djPort(), "GET /admin.cgi?pass=x%3Ay&mode=updinfo&song=flood HTTP/1.0\r\n\r\n");
    expectServed(during(f, true));
}

// One client sending 12 KB URLs one after the other.
TEST_F(FloodSystem, TitleServerLongURLs) {
    flood f(m_coder->djPort(),
            "GET /admin.cgi?pass=x%3Ay&mode=updinfo&song=" + std::string(12 * 1024, 'a') + " HTTP/1.0\r\n\r\n", 1);
    expectServed(during(f, true));
}

TEST_F(FloodSystem, WrongAdminPasswords) {
    flood f(m_coder->adminPort(),
            apiTest::postRequest("/api", "op=nexttrack&seq=1",
                                 apiTest::basicAuth(apiTest::kUser, "guess") +
                                     "Content-Type: application/x-www-form-urlencoded\r\n"));
    expectServed(during(f, true));
    EXPECT_EQ(1u, systest::countOf(m_coder->log(), std::string("W [API] Admin logins from ") + kFlooder + " refused"));
}

TEST_F(FloodSystem, WrongTitlePasswordsWhileADJIsOnTheAir) {
    // a DJ on the air, silent, from 127.0.0.1
    const int dj = apiTest::connectLoopback(m_coder->djPort() + 1);
    ASSERT_GE(dj, 0);
    const std::string login = "night:pw-night\r\n";
    ASSERT_EQ(static_cast<ssize_t>(login.size()), ::send(dj, login.data(), login.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(m_coder->waitLog("I [DJMGR] No DJ currently active. Run permission granted for `night'"))
        << m_coder->failure();
    const std::string title = "GET /admin.cgi?pass=night%3Apw-night&mode=updinfo&song=Real HTTP/1.0\r\n\r\n";
    flood f(m_coder->djPort(), "GET /admin.cgi?pass=night%3Aguess&mode=updinfo&song=flood HTTP/1.0\r\n\r\n");
    // the logins are answered (refused: the DJ on the air has the same
    // priority), and so are the DJ's own title updates
    const floodResult r = during(f, false, [&](floodResult& result) {
        const steadyClock::time_point t = steadyClock::now();
        const httpReply answer = apiTest::httpExchange(m_coder->djPort(), title);
        result.slowestLogin =
            std::max(result.slowestLogin, std::chrono::duration<double>(steadyClock::now() - t).count());
        if (answer.status != "HTTP/1.0 200 OK") result.failures.push_back("title: " + answer.raw.substr(0, 80));
    });
    expectServed(r);
    EXPECT_EQ(1u, systest::countOf(m_coder->log(), std::string("W [TITLEUPDATE] Logins from ") + kFlooder + " refused"));
    ::close(dj);
}

} // namespace
