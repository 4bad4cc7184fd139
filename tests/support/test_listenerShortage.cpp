// Both HTTP servers while the process has no descriptor left: accept fails
// for as long as the shortage lasts, and a server that retried at once would
// spin a core. Each server runs in a child process whose descriptor limit is
// lowered once it listens; its CPU time is read from /proc, and its stop is
// timed from outside.

#include "support/web/httpServer.h"
#include "support/web/tinyhub.h"

#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum serverKind { adminHttpServer, webServer };

// The highest descriptor open in this process.
int highestDescriptor() {
    int highest = 2;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 1023;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd > highest) highest = fd;
    }
    ::closedir(d);
    return highest;
}

// The child: the server, then not one descriptor to spare; it reports its port,
// waits for the stop byte, stops the server and reports that it did.
[[noreturn]] void runChild(serverKind kind, int reportFd, int stopFd) {
    int port = -1;
    std::unique_ptr<httpServer_Runner> runner;
    httpServer_ListenerPtr listener;
    tinyhub_server* hub = nullptr;
    try {
        if (kind == adminHttpServer) {
            runner.reset(new httpServer_Runner());
            listener = runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
            socketOps::endpoint local;
            listener->localAddress(local);
            port = local.m_port;
        } else {
            hub = tinyhub_create(0, 16, "", "", 128000);
            if (hub) port = tinyhub_get_port(hub);
        }
    } catch (...) {
        port = -1;
    }
    // One whole exchange first: the server's threads are running, and the
    // sanitizers' first checks of its paths (which need descriptors of
    // their own) are behind it.
    if (port > 0) {
        socketTest::scopedFd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa = socketTest::loopback(port);
        char reply[512];
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::send(probe.get(), "GET / HTTP/1.0\r\n\r\n", 18, 0) != 18)
            port = -1;
        while (port > 0 && ::recv(probe.get(), reply, sizeof reply, 0) > 0) {
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) port = -1;
    // and the gaps below it filled
    while (::dup(0) >= 0) {
    }
    if (::write(reportFd, &port, sizeof port) != sizeof port) ::_exit(2);
    char byte;
    while (::read(stopFd, &byte, 1) < 0 && errno == EINTR) {
    }
    listener = httpServer_ListenerPtr();
    runner.reset();
    if (hub) tinyhub_destroy(hub);
    ::_exit(port < 0 ? 1 : 0);
}

struct child {
    pid_t pid = -1;
    int port = -1;
    socketTest::scopedFd stop;
};

bool startChild(serverKind kind, child& c) {
    int report[2], stop[2];
    if (::pipe(report) != 0) return false;
    if (::pipe(stop) != 0) return false;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        runChild(kind, report[1], stop[0]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    c.stop.reset(stop[1]);
    const bool reported = ::read(report[0], &c.port, sizeof c.port) == sizeof c.port;
    ::close(report[0]);
    return c.pid > 0 && reported && c.port > 0;
}

// utime + stime of the whole process, all its threads, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // after the name: state is field 3, utime 14 and stime 15
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(listenerShortage, aServerThatCannotAcceptRestsAndStillStopsInTime) {
#ifdef VT_SANITIZE_UNDEFINED
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own, which this test takes away";
#endif
    static const struct {
        const char* name;
        serverKind kind;
    } kServers[] = {{"admin HTTP server", adminHttpServer}, {"web server", webServer}};
    child children[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(startChild(kServers[i].kind, children[i])) << kServers[i].name;

    // clients wait in the listen queues: every accept fails for lack of a
    // descriptor
    std::deque<socketTest::scopedFd> waiting;
    for (const child& c : children)
        for (int i = 0; i < 4; ++i) {
            waiting.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in sa = socketTest::loopback(c.port);
            ASSERT_EQ(::connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double before[2];
    for (int i = 0; i < 2; ++i) before[i] = cpuSeconds(children[i].pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 2; ++i) {
        const double used = cpuSeconds(children[i].pid) - before[i];
        EXPECT_LT(used / wall, 0.05) << kServers[i].name << ": " << used << " s of CPU in " << wall << " s";
    }

    for (int i = 0; i < 2; ++i) {
        const auto stopStart = std::chrono::steady_clock::now();
        ASSERT_EQ(::write(children[i].stop.get(), "x", 1), 1);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(children[i].pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(children[i].pid, SIGKILL);
            ::waitpid(children[i].pid, &status, 0);
        }
        EXPECT_EQ(done, children[i].pid) << kServers[i].name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kServers[i].name;
        // the admin server's own stop limit is 5 s
        EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(5)) << kServers[i].name;
    }
}

} // namespace
