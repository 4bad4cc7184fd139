// The C web server over 127.0.0.1: callback, memory, file and raw resources,
// the status replies byte for byte, the connection limit and who gives way, Basic
// authentication, ranges and conditional requests, the throttle, dates.
#include "support/tinyhubTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include "common/tempDir.h"

using namespace tinyhubTest;

namespace {

// Its 39 characters are also written out as the Content-Length in titleReply(), so the two have to
// change together.
const std::string kTitleBody = "<html><body>Title Updated</body></html>";

// What the title callback saw, shared with the serve thread.
struct seenQueries {
    // Guards queries, which the serve thread appends to while the test thread reads.
    std::mutex lock;
    std::vector<std::string> queries; // "(null)" for none
    void add(const char* q) {
        std::lock_guard<std::mutex> g(lock);
        queries.push_back(q ? q : "(null)");
    }
    // Returns a copy made under the lock, so the caller can walk it while further queries arrive.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return queries;
    }
};

// Answers a title update ("mode=updinfo" in the query), refuses anything else.
int titleCallback(const char* query, char* buffer, int* length, void* user) {
    // Recorded before the decision, so refused queries show up in the list too.
    static_cast<seenQueries*>(user)->add(query);
    // The null check has to come first because strstr needs a string. Returning 0 refuses the
    // request, which the client sees as a 404.
    if (!query || !std::strstr(query, "mode=updinfo")) return 0;
    // No terminator is written, as the size goes back through *length.
    std::memcpy(buffer, kTitleBody.data(), kTitleBody.size());
    *length = static_cast<int>(kTitleBody.size());
    return 1;
}

std::string titleReply() {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\n\r\n" + kTitleBody;
}

class TinyhubTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = makeServer();
        ASSERT_NE(nullptr, m_server);
        m_port = tinyhub_get_port(m_server.get());
        ASSERT_GT(m_port, 0);
        ASSERT_EQ(1, tinyhub_add_callback(m_server.get(), "/admin.cgi", "text/html", &m_seen, titleCallback));
    }
    std::string get(const std::string& request) { return exchange(m_port, request); }

    serverPtr m_server;
    int m_port = 0;
    seenQueries m_seen;
};

TEST_F(TinyhubTest, TitleHandlerAnswersAndRefuses) {
    struct titleCase {
        const char* request;
        const char* query; // what the callback is handed
        std::string reply;
    };
    // Without a question mark the callback gets null, and with a bare one it gets an empty string.
    // The fourth row shows that a lower case method, bare line feeds and a missing version are
    // accepted.
    static const titleCase cases[] = {
        {"GET /admin.cgi?mode=updinfo&song=x HTTP/1.0\r\n\r\n", "mode=updinfo&song=x", titleReply()},
        {"GET /admin.cgi HTTP/1.0\r\n\r\n", "(null)", k404},
        {"GET /admin.cgi?mode=viewxml HTTP/1.0\r\n\r\n", "mode=viewxml", k404},
        {"get /admin.cgi?mode=updinfo\n\n", "mode=updinfo", titleReply()},
        {"GET /admin.cgi? HTTP/1.0\r\n\r\n", "", k404},
        // the body of a POST is never read; a HEAD gets the body too
        {"POST /admin.cgi?mode=updinfo HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "mode=updinfo", titleReply()},
        {"HEAD /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n", "mode=updinfo", titleReply()},
    };
    for (const titleCase& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(c.reply, get(c.request));
        ASSERT_FALSE(m_seen.get().empty());
        EXPECT_EQ(c.query, m_seen.get().back());
    }
    int hits = 0, completed = 0;
    ASSERT_EQ(1, tinyhub_get_resource_stats(m_server.get(), "/admin.cgi", &hits, &completed));
    // The seven requests above all reach the callback and count as hits. The three it refuses are
    // not counted as completed, which leaves four.
    EXPECT_EQ(7, hits);
    EXPECT_EQ(4, completed);
}

// A peer callback is served as a body callback and learns who asked.
int peerCallback(const char* query, const char* peer, char* buffer, int* length, void* user) {
    // The peer is added first and titleCallback then adds the query, so one request leaves two
    // entries in that order.
    static_cast<seenQueries*>(user)->add(peer);
    return titleCallback(query, buffer, length, user);
}

TEST_F(TinyhubTest, APeerCallbackLearnsTheClientsAddress) {
    ASSERT_EQ(1, tinyhub_add_peer_callback(m_server.get(), "/peer", "text/html", &m_seen, peerCallback));
    // A path can be registered once. The second attempt is refused even with identical arguments.
    EXPECT_EQ(-1, tinyhub_add_peer_callback(m_server.get(), "/peer", "text/html", &m_seen, peerCallback));
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        scopedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in local = socketTest::loopback(0);
        ASSERT_EQ(1, ::inet_pton(AF_INET, from, &local.sin_addr));
        // Binding before connecting fixes the source address, which is what the server sees as the
        // peer. Without it the second round would not come from 127.0.0.2.
        ASSERT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local));
        sockaddr_in sa = socketTest::loopback(m_port);
        ASSERT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        ASSERT_TRUE(sendAll(fd.get(), "GET /peer?mode=updinfo HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(titleReply(), readToEnd(fd.get()));
        const std::vector<std::string> seen = m_seen.get();
        // Guards the index below, since size() - 2 is unsigned and would wrap on a shorter list.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(from, seen[seen.size() - 2]);
        EXPECT_EQ("mode=updinfo", seen.back());
    }
}

TEST_F(TinyhubTest, StatusRepliesForBadRequests) {
    std::string lines24 = "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n", lines25 = lines24;
    // With the request line these 23 headers make 24 lines, the most that is accepted. The next
    // statement adds the 25th.
    for (int i = 0; i < 23; ++i) lines24 += "X-Line: " + std::to_string(i) + "\r\n";
    lines25 = lines24 + "X-Line: last\r\n";
    // 600 characters are cut to 511 and the rest is read as a further line.
    std::string longLine = "GET /admin.cgi?mode=updinfo&pad=" + std::string(568, 'p');
    // The long line counts as two, 511 characters and the 89 left over. With 22 headers that makes
    // 24 lines and is served, and with 23 it makes 25 and is refused.
    std::string long23 = longLine + "\r\n", long22 = longLine + "\r\n";
    for (int i = 0; i < 23; ++i) long23 += "X-Line: " + std::to_string(i) + "\r\n";
    for (int i = 0; i < 22; ++i) long22 += "X-Line: " + std::to_string(i) + "\r\n";

    struct statusCase {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::vector<statusCase> cases = {
        {"unknown path", "GET /other HTTP/1.0\r\n\r\n", k404},
        {"unknown method", "OPTIONS / HTTP/1.0\r\n\r\n", k400},
        {"empty first line", "\r\n", k400},
        {"method without its space", "GET\r\n\r\n", k400},
        {"24 lines", lines24 + "\r\n", titleReply()},
        {"25th line", lines25 + "\r\n", k400},
        {"long line and 22 more", long22 + "\r\n", titleReply()},
        {"long line and 23 more", long23 + "\r\n", k400},
        {"HEAD of a status reply", "HEAD /other HTTP/1.0\r\n\r\n", k404.substr(0, k404.find("\r\n\r\n") + 4)},
        // the whole reply comes before the close, with most of the request unread
        {"20 KB URI", "GET /admin.cgi?mode=updinfo&song=" + std::string(20 * 1024, 's') + " HTTP/1.0\r\n\r\n", k400},
        {"100 KB head", "GET /admin.cgi?mode=updinfo HTTP/1.0\r\nX: " + std::string(100 * 1024, 'h') + "\r\n\r\n", k400},
        // every byte counts toward the request's bound, stored or not
        {"endless carriage returns", "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n" + std::string(17000, '\r'), k400},
    };
    for (const statusCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply, get(c.request));
    }
    // the long line reached the callback cut to 511 characters
    bool sawCut = false;
    // The prefix "GET /admin.cgi?" takes 15 of the 511 characters, so the cut query is 496 long.
    // The uncut one would have 585.
    for (const std::string& q : m_seen.get())
        if (q.size() == 511 - std::strlen("GET /admin.cgi?")) sawCut = true;
    EXPECT_TRUE(sawCut);
}

// At the limit of 16 a new client takes the place of the one that has
// waited longest for its whole request; a request in hand is never chosen.
TEST_F(TinyhubTest, ASeventeenthClientTakesThePlaceOfTheLongestWaiting) {
    // A deque does not move its elements when it grows at the end, so the descriptors stay where
    // they were built.
    std::deque<scopedFd> held;
    for (int i = 0; i < 16; ++i) {
        held.emplace_back(connectTo(m_port));
        ASSERT_GE(held.back().get(), 0);
        // The blank line is held back, so the request stays incomplete and the connection keeps
        // its place among the 16.
        ASSERT_TRUE(sendAll(held.back().get(), "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n"));
        // accepted in the order they came
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Has to run while the 16 are still waiting, because finishing one of them would free a place
    // and nobody would have to give way.
    EXPECT_EQ(titleReply(), get("GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n"));
    // The first client waited longest and is closed without a single byte of reply. The other 15
    // can still complete their requests below.
    EXPECT_EQ("", readToEnd(held[0].get()));
    for (std::size_t i = 1; i < held.size(); ++i) {
        ASSERT_TRUE(sendAll(held[i].get(), "\r\n"));
        EXPECT_EQ(titleReply(), readToEnd(held[i].get()));
    }
}

// One request per connection: a client that half-closes after its request
// gets the reply, and bytes after the request are never part of it.
TEST_F(TinyhubTest, OneRequestIsAnsweredWhateverFollowsIt) {
    static const struct {
        const char* name;
        std::string request;
        bool halfClose;
    } kCases[] = {
        {"half-closed after the request", "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n", true},
        {"a second request behind it",
         "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\nGET /admin.cgi?mode=other HTTP/1.0\r\n\r\n", false},
        {"both", "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n", true},
    };
    for (const auto& c : kCases) {
        scopedFd fd(connectTo(m_port));
        ASSERT_GE(fd.get(), 0) << c.name;
        ASSERT_TRUE(sendAll(fd.get(), c.request)) << c.name;
        // Closes the sending side alone, so the server sees the end of the input while the reply
        // can still be read.
        if (c.halfClose) ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(titleReply(), readToEnd(fd.get(), 5)) << c.name;
    }
    // Three connections leave three entries. The "mode=other" request sent behind the first one
    // did not reach the callback.
    EXPECT_EQ(m_seen.get(), std::vector<std::string>(3, "mode=updinfo"));
}

TEST(TinyhubAuthTest, BasicCredentialsWhenConfigured) {
    serverPtr server = makeServer("dj", "s3cret");
    ASSERT_NE(nullptr, server);
    seenQueries seen;
    ASSERT_EQ(1, tinyhub_add_callback(server.get(), "/admin.cgi", "text/html", &seen, titleCallback));
    // Nine bytes of "dj:s3cret" encode to twelve characters without padding, plus the terminator.
    char token[64];
    ASSERT_STREQ("ZGo6czNjcmV0", tinyhub_base64("dj:s3cret", token));

    struct authCase {
        const char* request;
        std::string reply;
    };
    // The token has to match in full, so one character less or more gives a 401, while the header
    // name and the scheme ignore case and extra spaces. Credentials are checked before the path,
    // which is why /nothing gives 401 without them and 404 with them. Two rows get through to the
    // callback.
    const authCase cases[] = {
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n", k401},
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\nAuthorization: Basic ZGo6d3Jvbmc=\r\n\r\n", k401},
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\nAuthorization: Basic ZGo6czNjcmV\r\n\r\n", k401},
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\nAuthorization: Basic ZGo6czNjcmV0x\r\n\r\n", k401},
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\nAuthorization: Basic ZGo6czNjcmV0\r\n\r\n", titleReply()},
        {"GET /admin.cgi?mode=updinfo HTTP/1.0\r\nauthorization: basic    ZGo6czNjcmV0\r\n\r\n", titleReply()},
        {"GET /nothing HTTP/1.0\r\n\r\n", k401},
        {"GET /nothing HTTP/1.0\r\nAuthorization: Basic ZGo6czNjcmV0\r\n\r\n", k404},
    };
    for (const authCase& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(c.reply, exchange(tinyhub_get_port(server.get()), c.request));
    }
    // Nothing unauthorised reached the callback.
    EXPECT_EQ(2u, seen.get().size());

    // A user and a password longer than 253 together are refused; one of
    // them empty means no authentication.
    EXPECT_EQ(nullptr, tinyhub_create(0, 16, std::string(200, 'u').c_str(), std::string(54, 'p').c_str(), 1000));
    // The pair refused above comes to 200 + 54 = 254, one over the bound. Here a user without a
    // password leaves the server open, so the request below needs no credentials.
    serverPtr open = makeServer("dj", "");
    ASSERT_NE(nullptr, open);
    ASSERT_EQ(1, tinyhub_add_callback(open.get(), "/admin.cgi", "text/html", &seen, titleCallback));
    EXPECT_EQ(titleReply(), exchange(tinyhub_get_port(open.get()), "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n"));
}

class TinyhubMemoryTest : public TinyhubTest {
protected:
    void SetUp() override {
        TinyhubTest::SetUp();
        // The letters repeat every 26 bytes, so a slice that is off by a few positions does not
        // compare equal. Offset 900, for example, holds 'Q' because 900 % 26 is 16.
        for (int i = 0; i < 1000; ++i) m_data.push_back(static_cast<char>('A' + i % 26));
        ASSERT_EQ(1, tinyhub_add_memory(m_server.get(), "/data", "application/octet-stream", m_data.data(), 1000));
    }
    // Both ends are inclusive, as in the Range line itself, so partial(0, 99) carries 100 bytes.
    // The header names are in lower case here, unlike those of a callback reply, and the
    // comparison is byte for byte.
    std::string partial(int first, int last) const {
        return "HTTP/1.0 206 Partial Content\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
               std::to_string(last - first + 1) + "\r\n\r\n" + m_data.substr(first, last - first + 1);
    }
    std::string whole() const {
        return "HTTP/1.0 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: 1000\r\n\r\n" + m_data;
    }
    std::string m_data;
};

TEST_F(TinyhubMemoryTest, Ranges) {
    struct rangeCase {
        const char* range; // the Range line, or null for none
        std::string reply;
    };
    // A suffix counts from the end, so -100 of 1000 bytes is 900 to 999. A range that covers the
    // whole resource is answered with 200 and not 206, and the unit name is not checked. A line
    // that is understood but cannot be met gives 416, while one that does not fit the pattern is
    // ignored. 4294967296 is 2^32, which would pass as 0 if it wrapped in 32 bits.
    const rangeCase cases[] = {
        {nullptr, whole()},
        {"Range: bytes=0-99", partial(0, 99)},
        {"Range: bytes=-100", partial(900, 999)},
        {"Range: bytes=900-", partial(900, 999)},
        {"Range: bytes=5000-", k416},
        {"Range: bytes=-5000", whole()},
        {"Range: bytes=0-999", whole()},
        {"range:   bytes = 5 - 9 ", partial(5, 9)},
        {"Range: items=999-999", partial(999, 999)},
        // an end before the start, or beyond the data
        {"Range: bytes=99-0", k416},
        {"Range: bytes=0-1000", k416},
        {"Range: bytes=995-2000", k416},
        {"Range: bytes=-0", k416},
        // ten digits that overflow an int are refused; eleven never fit
        {"Range: bytes=0-4294967296", k416},
        {"Range: bytes=4294967296-", k416},
        {"Range: bytes=0-99999999999", whole()},
        // no fit: the line has no effect
        {"Range: bytes=0-9,20-29", whole()},
        {"Range: bytes=-", whole()},
        {"Range: bytes=a-9", whole()},
        {"Range: 0-9", whole()},
    };
    for (const rangeCase& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "no range");
        std::string request = "GET /data HTTP/1.0\r\n";
        if (c.range) request += std::string(c.range) + "\r\n";
        EXPECT_EQ(c.reply, get(request + "\r\n"));
    }
    // HEAD: the header alone
    const std::string header = partial(0, 99).substr(0, partial(0, 99).find("\r\n\r\n") + 4);
    // The header matches the one a GET would get, including the 206 and the length of 100, though
    // no body follows.
    EXPECT_EQ(header, get("HEAD /data HTTP/1.0\r\nRange: bytes=0-99\r\n\r\n"));
}

TEST_F(TinyhubMemoryTest, ConditionalRequests) {
    const time_t modified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct conditionCase {
        bool lastModifiedSet;
        const char* line;
        std::string reply;
    };
    // Equality counts as a match for both conditions: a date at or after the modification time
    // gives 304 for If-Modified-Since, and one at or before it gives 412 for If-Unmodified-Since.
    // In the second row, 09:49:38 +0100 is 08:49:38 GMT, one second after the modification.
    const conditionCase cases[] = {
        {true, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", k304},
        {true, "If-Modified-Since: Sun, 06 Nov 1994 09:49:38 +0100", k304},
        {true, "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT", whole()},
        {true, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT", k412},
        {true, "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT", k412},
        {true, "If-Unmodified-Since: Mon, 07 Nov 1994 08:49:37 GMT", whole()},
        // an unreadable date is no condition
        {true, "If-Unmodified-Since: yesterday", whole()},
        {true, "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", whole()},
        // without a last-modified time no condition holds
        {false, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", whole()},
        {false, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT", whole()},
    };
    for (const conditionCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Set anew for each case because the resource keeps its last value. Zero takes the
        // modification time away.
        ASSERT_EQ(1, tinyhub_set_last_modified(m_server.get(), "/data", c.lastModifiedSet ? modified : 0));
        EXPECT_EQ(c.reply, get("GET /data HTTP/1.0\r\n" + std::string(c.line) + "\r\n\r\n"));
    }
    // a 304 is checked before the range
    ASSERT_EQ(1, tinyhub_set_last_modified(m_server.get(), "/data", modified));
    // On its own the range 5000- would give 416, so the 304 shows which check comes first.
    EXPECT_EQ(k304, get("GET /data HTTP/1.0\r\nRange: bytes=5000-\r\nIf-Modified-Since: Sun, 06 Nov 1994 "
                        "08:49:37 GMT\r\n\r\n"));
}

TEST_F(TinyhubMemoryTest, RegistryAndStatusCounts) {
    // Failures are reported as -1: a path already taken, a path not registered, a tick count of
    // zero and a null server.
    EXPECT_EQ(-1, tinyhub_add_memory(m_server.get(), "/data", "text/plain", "x", 1));
    EXPECT_EQ(-1, tinyhub_remove_resource(m_server.get(), "/none"));
    EXPECT_EQ(-1, tinyhub_set_last_modified(m_server.get(), "/none", 1));
    EXPECT_EQ(-1, tinyhub_set_resource_rate(m_server.get(), "/none", 1, 0));
    EXPECT_EQ(-1, tinyhub_set_throttle_ticks(m_server.get(), 0));
    EXPECT_EQ(-1, tinyhub_add_callback(nullptr, "/x", "text/html", nullptr, titleCallback));
    EXPECT_EQ(-1, tinyhub_destroy(nullptr));
    EXPECT_NE(nullptr, tinyhub_find_resource(m_server.get(), "/data"));
    // The path has to match in full, so a prefix of a registered one finds nothing.
    EXPECT_EQ(nullptr, tinyhub_find_resource(m_server.get(), "/dat"));

    int count = 0;
    tinyhub_status_reply* table = tinyhub_get_status_table(m_server.get(), &count);
    ASSERT_EQ(9, count);
    // The table is ordered by code. The fixed indices below rely on that order, with 206 at 1 and
    // 404 at 5.
    static const int codes[] = {200, 206, 304, 400, 401, 404, 412, 416, 503};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(codes[i], table[i].code);
    // The serve thread updates these counters while the test reads them, hence the atomic load.
    const int before404 = __atomic_load_n(&table[5].use_count, __ATOMIC_RELAXED);
    const int before206 = __atomic_load_n(&table[1].use_count, __ATOMIC_RELAXED);
    get("GET /none HTTP/1.0\r\n\r\n");
    get("GET /data HTTP/1.0\r\nRange: bytes=1-2\r\n\r\n");
    // A lower bound and not an exact count, so further replies with the same status would not
    // break the check.
    EXPECT_LE(before404 + 1, __atomic_load_n(&table[5].use_count, __ATOMIC_RELAXED));
    EXPECT_LE(before206 + 1, __atomic_load_n(&table[1].use_count, __ATOMIC_RELAXED));

    // A removed resource is gone, also for a request already on its way.
    scopedFd waiting(connectTo(m_port));
    // The request line is sent without the blank line, so the request is still open when the
    // resource goes. The 404 that follows shows that the removal applies to it as well.
    ASSERT_TRUE(sendAll(waiting.get(), "GET /data HTTP/1.0\r\n"));
    ASSERT_EQ(1, tinyhub_remove_resource(m_server.get(), "/data"));
    ASSERT_TRUE(sendAll(waiting.get(), "\r\n"));
    EXPECT_EQ(k404, readToEnd(waiting.get()));
    EXPECT_EQ(k404, get("GET /data HTTP/1.0\r\n\r\n"));
}

// A raw callback writes its own header; the default handler the whole reply.
int rawCallback(const char* query, char* buffer, int* length, void*, tinyhub_connection* c) {
    // The header goes into the connection's own buffer and the body into the one passed in. On
    // entry *length holds the size of the body buffer, and on return the number of bytes used.
    std::snprintf(c->header_buffer, sizeof c->header_buffer, "HTTP/1.0 200 OK\r\nX-Query: %s\r\n\r\n",
                  query ? query : "none");
    *length = std::snprintf(buffer, static_cast<std::size_t>(*length), "raw");
    // Returns the status code, where a plain callback returns 1 for success.
    return 200;
}
int defaultHandler(const char*, char* buffer, int* length, void*, tinyhub_connection* c) {
    // Refusing here has the same effect as having no handler at all, a 404.
    if (std::strcmp(c->request_path, "/refuse") == 0) return 0;
    *length = std::snprintf(buffer, static_cast<std::size_t>(*length), "HTTP/1.0 200 OK\r\n\r\nfallback %s",
                            c->request_path);
    return 1;
}
// *length comes in as the buffer's capacity, so adding one claims more than can fit. The server
// treats that as a refusal, and the client gets a 404.
int oversizedCallback(const char*, char*, int* length, void*) {
    *length += 1;
    return 1;
}

TEST_F(TinyhubTest, FileRawAndDefaultResources) {
    testFiles::tempDir dir;
    const std::string path = dir.file("page.txt");
    std::string content;
    for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 23);
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before the server opens it.
    std::ofstream(path) << content;
    ASSERT_EQ(1, tinyhub_add_file(m_server.get(), "/page", "text/plain", path.c_str()));
    // Registering a missing file succeeds. Its absence shows when it is requested, as a 404.
    ASSERT_EQ(1, tinyhub_add_file(m_server.get(), "/gone", "text/plain", dir.file("missing").c_str()));
    // No content type is given because a raw callback writes its own header.
    ASSERT_EQ(1, tinyhub_add_raw_callback(m_server.get(), "/raw", nullptr, rawCallback));
    ASSERT_EQ(1, tinyhub_add_callback(m_server.get(), "/big", "text/plain", nullptr, oversizedCallback));

    struct resourceCase {
        const char* request;
        std::string reply;
    };
    const resourceCase cases[] = {
        {"GET /page HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 10000\r\n\r\n" +
                                            content},
        {"GET /gone HTTP/1.0\r\n\r\n", k404},
        {"GET /raw?a=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nX-Query: a=1\r\n\r\nraw"},
        {"GET /big HTTP/1.0\r\n\r\n", k404},
        {"GET /elsewhere HTTP/1.0\r\n\r\n", k404},
    };
    for (const resourceCase& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(c.reply, get(c.request));
    }
    ASSERT_EQ(1, tinyhub_set_default_handler(m_server.get(), nullptr, defaultHandler));
    // The handler gets requests that match no resource. Its request_path excludes the query, so
    // "?x" does not show up in the reply.
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nfallback /elsewhere", get("GET /elsewhere?x HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(k404, get("GET /refuse HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(1, tinyhub_remove_default_handler(m_server.get()));
    EXPECT_EQ(k404, get("GET /elsewhere HTTP/1.0\r\n\r\n"));
}

// Descriptor 0 is a socket like any other.
TEST(TinyhubDescriptorTest, DescriptorZeroIsServed) {
    // Keeps the original descriptor 0 so it can be put back at the end. New descriptors take the
    // lowest free number, so closing 0 next makes the server's first one land there.
    scopedFd savedStdin(::dup(0));
    ASSERT_GE(savedStdin.get(), 0);
    ::close(0);
    serverPtr server = makeServer();
    // F_GETFD fails on a closed descriptor, so success means that the server now holds 0.
    const bool listensOnZero = ::fcntl(0, F_GETFD) != -1;
    std::string reply;
    // No assertion is made until descriptor 0 is restored, because leaving early would keep the
    // rest of the process without its standard input. The results are kept and checked at the end.
    if (server) {
        seenQueries seen;
        tinyhub_add_callback(server.get(), "/admin.cgi", "text/html", &seen, titleCallback);
        reply = exchange(tinyhub_get_port(server.get()), "GET /admin.cgi?mode=updinfo HTTP/1.0\r\n\r\n");
        // The server has to go before descriptor 0 is put back, since dup2 closes whatever is open
        // there. It also has to go while seen, which its callback writes to, still exists.
        server.reset();
    }
    ::dup2(savedStdin.get(), 0);
    EXPECT_TRUE(listensOnZero);
    EXPECT_EQ(titleReply(), reply);
}

TEST(TinyhubDateTest, ParsesRfc1123Dates) {
    struct dateCase {
        const char* text;
        time_t expected;
        const char* printed;
    };
    // The zone's offset is subtracted to get GMT, so 09:49:37 +0100 and 08:19:37 -0030 are both
    // 08:49:37. Trailing text still yields the time but prints a message. A date that cannot be
    // read gives 0, and the short year and asctime forms count as unreadable.
    static const dateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, ""},
        {"Sun, 06 Nov 1994 09:49:37 +0100", 784111777, ""},
        {"Sun, 06 Nov 1994 03:49:37 EST", 784111777, ""},
        {"Sun, 06 Nov 1994 00:49:37 PST", 784111777, ""},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 784111777, ""},
        {"Sun, 06 Nov 1994 08:19:37 -0030", 784111777, ""},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", 784111777, "Parsing error converting Date !\n"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, "Invalid Date format!\n"},
        {"Sun Nov  6 08:49:37 1994", 0, "Invalid Date format!\n"},
        {"Sun, 06 Nov 1994 08:49:37 CET", 0, "Invalid Date format!\n"},
        {"Sun, 06 Nov 1994 08:49 GMT", 0, "Invalid Date format!\n"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0, "Invalid Date format!\n"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
        {"Sun, 06 Nov 1994", 0, "Invalid Date format!\n"},
        {"", 0, "Invalid Date format!\n"},
        {"Sun, 99999999999 Nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
    };
    for (const dateCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no row expects, so a 0 has to come from the parser.
        time_t got = -1;
        EXPECT_EQ(c.printed, socketTest::captureStdout([&] { got = tinyhub_parse_date(c.text); }));
        EXPECT_EQ(c.expected, got);
    }
    char buffer[64];
    EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", tinyhub_format_date(784111777, buffer, 1));
}

TEST(TinyhubDateTest, ZonesAndBase64) {
    // Offsets are in seconds east of GMT, so -0930 is -(9 * 3600 + 30 * 60) = -34200. A result of
    // 1 marks an unknown zone, which cannot be mistaken for an offset made of whole minutes.
    static const struct {
        const char* zone;
        int offset;
    } zones[] = {{"UT", 0},          {"UTC", 0},         {"GMT", 0},          {"EDT", -14400}, {"PST", -28800},
                 {"EST", -18000},    {"CDT", -18000},    {"MST", -25200},     {"PDT", -25200}, {"CST", -21600},
                 {"MDT", -21600},    {"+0100", 3600},    {"-0930", -34200},   {"+01", 1},      {"CET", 1},
                 {"", 1}};
    for (const auto& z : zones) EXPECT_EQ(z.offset, tinyhub_zone_offset(z.zone)) << z.zone;

    // One, two and three input bytes cover both lengths of padding and none. The row with bytes
    // above 0x7f checks that they are not sign-extended: ff fe 80 splits into the six-bit values
    // 63, 63, 58 and 0, which are "//6A".
    static const struct {
        const char* text;
        const char* base64;
    } codes[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe\x80", "//6A"}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const auto& c : codes) {
        char out[64];
        EXPECT_STREQ(c.base64, tinyhub_base64(c.text, out)) << c.text;
    }
}

} // namespace
