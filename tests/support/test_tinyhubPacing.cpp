// The C web server's throttle (admission, pacing, the pre-buffer boost) and
// its request time limit. These take seconds of real time: the throttle works
// in ticks, and clients without a whole request are closed after 10 s.
#include "support/tinyhubTestUtil.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <deque>
#include <vector>

using namespace tinyhubTest;

namespace {

std::string pattern(int size) {
    std::string s;
    for (int i = 0; i < size; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

std::string reply200(const std::string& body) {
    return "HTTP/1.0 200 OK\r\ncontent-type: audio/mpeg\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The first `skip` bytes and those that follow them until a pause of `gapMs`.
std::string firstBurst(int fd, std::size_t skip, int gapMs) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, out.size() <= skip ? 20000 : gapMs) <= 0) return out;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The request, retried while the server answers 503: the throttle takes in a
// new total at its next tick.
std::string admitted(int port, const std::string& request) {
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        reply = exchange(port, request);
        if (reply != k503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reply;
}

TEST(TinyhubThrottleTest, AdmissionAndPacing) {
    serverPtr server = makeServer();
    ASSERT_NE(nullptr, server);
    const int port = tinyhub_get_port(server.get());
    const std::string body = pattern(1000);
    ASSERT_EQ(1, tinyhub_add_memory(server.get(), "/stream", "audio/mpeg", body.data(), 1000));
    ASSERT_EQ(1, tinyhub_set_resource_rate(server.get(), "/stream", 8000, 0));

    // No total set: nothing is throttled, a rated resource is served.
    EXPECT_EQ(reply200(body), exchange(port, "GET /stream HTTP/1.0\r\n\r\n"));

    // A rate above what the total leaves is refused; a lower bit rate asked
    // for in the query is admitted and paced at that rate (500 bytes/s).
    ASSERT_EQ(1, tinyhub_set_total_bandwidth(server.get(), 4000));
    EXPECT_EQ(k503, exchange(port, "GET /stream HTTP/1.0\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reply200(body), admitted(port, "GET /stream?bitrate=4000 HTTP/1.0\r\n\r\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "1000 bytes at 500 bytes/s take about 2 s";

    // The maximum resource rate caps what a resource may be given.
    ASSERT_EQ(1, tinyhub_set_max_resource_rate(server.get(), 4000));
    ASSERT_EQ(1, tinyhub_set_resource_rate(server.get(), "/stream", 1000000, 0));
    EXPECT_EQ(4000, tinyhub_find_resource(server.get(), "/stream")->rate);
}

TEST(TinyhubThrottleTest, BoostReleasesThePrebufferAtFourTimesTheRate) {
    serverPtr server = makeServer();
    ASSERT_NE(nullptr, server);
    const int port = tinyhub_get_port(server.get());
    const std::string body = pattern(5000);
    ASSERT_EQ(1, tinyhub_add_memory(server.get(), "/boost", "audio/mpeg", body.data(), 5000));
    ASSERT_EQ(1, tinyhub_add_memory(server.get(), "/plain", "audio/mpeg", body.data(), 5000));
    // 1000 bytes/s, one tick a second: a tick releases about 1000 bytes, or
    // 4000 while the first 2 s worth (2000 bytes) has not been released.
    ASSERT_EQ(1, tinyhub_set_resource_rate(server.get(), "/boost", 8000, 1));
    ASSERT_EQ(1, tinyhub_set_resource_rate(server.get(), "/plain", 8000, 0));
    ASSERT_EQ(1, tinyhub_set_throttle_ticks(server.get(), 1));
    ASSERT_EQ(1, tinyhub_set_total_bandwidth(server.get(), 1000000));
    ASSERT_EQ(1, tinyhub_add_memory(server.get(), "/probe", "audio/mpeg", "p", 1));
    ASSERT_EQ(1, tinyhub_set_resource_rate(server.get(), "/probe", 8000, 0));
    ASSERT_EQ(reply200("p"), admitted(port, "GET /probe HTTP/1.0\r\n\r\n"));

    const std::string header = reply200(body).substr(0, reply200(body).size() - body.size());
    {
        scopedFd c(connectTo(port));
        ASSERT_TRUE(sendAll(c.get(), "GET /boost?prebuffertime=2 HTTP/1.0\r\n\r\n"));
        const std::string burst = firstBurst(c.get(), header.size(), 500);
        ASSERT_GE(burst.size(), header.size());
        EXPECT_GE(burst.size() - header.size(), 3000u);
        EXPECT_EQ(reply200(body), burst + readToEnd(c.get()));
    }
    {
        scopedFd c(connectTo(port));
        ASSERT_TRUE(sendAll(c.get(), "GET /plain?prebuffertime=2 HTTP/1.0\r\n\r\n"));
        const std::string burst = firstBurst(c.get(), header.size(), 500);
        ASSERT_GE(burst.size(), header.size());
        EXPECT_LE(burst.size() - header.size(), 2000u);
        // Removing the resource ends the transfer at once.
        ASSERT_EQ(1, tinyhub_remove_resource(server.get(), "/plain"));
        const std::string rest = readToEnd(c.get());
        EXPECT_LT(burst.size() + rest.size(), reply200(body).size());
        EXPECT_EQ(reply200(body).substr(0, burst.size() + rest.size()), burst + rest);
    }
}

// A client has 10 s from its accept for its whole request, however it
// trickles it; one that has had its request answered is not held to it.
TEST(TinyhubIdleTest, ClientsWithoutAWholeRequestAreClosedTenSecondsAfterTheirAccept) {
    serverPtr server = makeServer();
    ASSERT_NE(nullptr, server);
    const int port = tinyhub_get_port(server.get());
    ASSERT_EQ(1, tinyhub_add_memory(server.get(), "/x", "text/plain", "x", 1));
    const auto start = std::chrono::steady_clock::now();
    scopedFd silent(connectTo(port));
    scopedFd trickling(connectTo(port));
    ASSERT_GE(silent.get(), 0);
    ASSERT_GE(trickling.get(), 0);
    const std::string request = "GET /x HTTP/1.0\r\nX-Slow: " + std::string(200, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        closed = !sendAll(trickling.get(), request.substr(i, 1));
        pollfd p = {trickling.get(), POLLIN, 0};
        closed = closed || ::poll(&p, 1, 100) > 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ("", readToEnd(trickling.get(), 5));
    EXPECT_EQ("", readToEnd(silent.get(), 5));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::seconds(11));
    EXPECT_EQ("HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 1\r\n\r\nx",
              exchange(port, "GET /x HTTP/1.0\r\n\r\n"));
}

} // namespace
