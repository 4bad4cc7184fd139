// The real vt_coder's HTTP listeners (the admin API and the title server on
// the DJ port) under clients that never send a whole request: hundreds that
// stay silent and some that trickle a byte a second. Every listener is
// attacked at once; an operator's request is still answered within a second,
// and every hostile connection is closed within 11 s of its accept, while a
// VU stream of the admin port goes on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

typedef std::chrono::steady_clock steadyClock;

const int kIdle = 200;
const int kTrickling = 64;

struct hostile {
    int fd;
    bool trickles;
    steadyClock::time_point opened;
    steadyClock::time_point closed;
    bool isClosed = false;
};

struct listenerCase {
    const char* name;
    int port;
    std::string request;       // what the operator or DJ sends
    std::string expectedStart; // how its reply begins
    std::string warningPrefix; // the log line of the closures
    std::vector<hostile> clients;
};

// Room for every hostile socket of every listener in this process.
void raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A closed socket reads as the end of the stream or an error.
void noteClosures(std::vector<listenerCase>& cases, int waitMs) {
    std::vector<pollfd> fds;
    std::vector<hostile*> owners;
    for (listenerCase& c : cases)
        for (hostile& h : c.clients)
            if (!h.isClosed) {
                fds.push_back({h.fd, POLLIN | POLLRDHUP, 0});
                owners.push_back(&h);
            }
    if (fds.empty() || ::poll(fds.data(), fds.size(), waitMs) <= 0) return;
    const steadyClock::time_point now = steadyClock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[256];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue; // nothing is answered to them; the check below shows it
        owners[i]->isClosed = true;
        owners[i]->closed = now;
    }
}

TEST(hostileClientsSystem, everyListenerAnswersItsUsersAndClosesWhatSendsNoWholeRequest) {
    raiseDescriptorLimit();
    coderRun coder("", true);
    ASSERT_TRUE(coder.started()) << coder.failure();

    std::vector<listenerCase> cases = {
        {"admin API", coder.adminPort(),
         apiTest::postRequest("/api", "op=test&seq=3",
                              apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) +
                                  "Content-Type: application/x-www-form-urlencoded\r\n"),
         "HTTP/1.1 200 OK", "W [HTTPSERVER] admin API port " + std::to_string(coder.adminPort()) + ": closed ", {}},
        {"title server", coder.djPort(), "GET /admin.cgi?mode=updinfo&song=x&pass=dj HTTP/1.0\r\n\r\n", "HTTP/1.0 ",
         "W [WEBSERVER] web server port " + std::to_string(coder.djPort()) + ": closed ", {}},
    };
    // a VU stream that runs through the flood: it is never the one closed
    const int vu = apiTest::connectLoopback(coder.adminPort());
    ASSERT_GE(vu, 0);
    const std::string vuRequest = "GET /vu.bin?period=100 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(vu, vuRequest.data(), vuRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(vuRequest.size()));
    const std::string vuHeader = "HTTP/1.1 200 OK\r\nContent-Type: misc/vt-vu\r\n\r\n";
    std::string vuBytes;
    while (vuBytes.size() < vuHeader.size()) {
        pollfd p{vu, POLLIN, 0};
        char buffer[256];
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        const ssize_t n = ::recv(vu, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        vuBytes.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(vuBytes.compare(0, vuHeader.size(), vuHeader), 0) << vuBytes;

    const steadyClock::time_point testStart = steadyClock::now();
    for (listenerCase& c : cases)
        for (int i = 0; i < kIdle + kTrickling; ++i) {
            const int fd = apiTest::connectLoopback(c.port);
            ASSERT_GE(fd, 0) << c.name << " " << i;
            c.clients.push_back({fd, i % 4 == 0 && i / 4 < kTrickling, steadyClock::now(), {}});
            // those closed to make room are seen closed at once
            noteClosures(cases, 0);
        }

    for (listenerCase& c : cases) {
        const auto start = steadyClock::now();
        const httpReply r = apiTest::httpExchange(c.port, c.request, 5);
        const auto took = steadyClock::now() - start;
        EXPECT_EQ(r.raw.compare(0, c.expectedStart.size(), c.expectedStart), 0) << c.name << ": " << r.raw;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    }

    // a byte a second from the trickling ones until every hostile one is closed
    const auto end = steadyClock::now() + std::chrono::seconds(15);
    auto nextTrickle = steadyClock::now();
    for (;;) {
        bool allClosed = true;
        for (const listenerCase& c : cases)
            for (const hostile& h : c.clients) allClosed = allClosed && h.isClosed;
        if (allClosed || steadyClock::now() > end) break;
        if (steadyClock::now() >= nextTrickle) {
            for (listenerCase& c : cases)
                for (hostile& h : c.clients)
                    if (h.trickles && !h.isClosed) (void)::send(h.fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            nextTrickle += std::chrono::seconds(1);
        }
        noteClosures(cases, 50);
    }
    for (listenerCase& c : cases) {
        int open = 0, late = 0;
        for (hostile& h : c.clients) {
            if (!h.isClosed) ++open;
            else if (h.closed - h.opened > std::chrono::seconds(11)) ++late;
            ::close(h.fd);
        }
        EXPECT_EQ(open, 0) << c.name;
        EXPECT_EQ(late, 0) << c.name;
    }
    // the closures are reported at most once a second, not one line each
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(steadyClock::now() - testStart).count() + 1;
    for (const listenerCase& c : cases) {
        EXPECT_TRUE(coder.waitLog(c.warningPrefix, 5)) << c.name << "\n" << coder.failure();
        EXPECT_LE(systest::countOf(coder.log(), c.warningPrefix), static_cast<std::size_t>(seconds)) << c.name;
    }
    pollfd vuState{vu, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&vuState, 1, 0), 0) << "the VU stream was closed";
    ::close(vu);
    // and the users are still served
    for (const listenerCase& c : cases) {
        const httpReply r = apiTest::httpExchange(c.port, c.request, 5);
        EXPECT_EQ(r.raw.compare(0, c.expectedStart.size(), c.expectedStart), 0) << c.name << ": " << r.raw;
    }
}

} // namespace
