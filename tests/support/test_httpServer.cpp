// The admin HTTP server end to end: a runner thread, listeners on 127.0.0.1
// and clients over real sockets, with byte-exact replies.

#include "support/web/httpServer.h"

#include "common/logCapture.h"
#include "common/tempDir.h"
#include "support/httpTestClient.h"
#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

// The same page body appears under two status lines: 200 for a path nobody registered, and the
// HTTP/1.0 404 in kNotFoundReply for a registered file that cannot be served. Both take their
// length from size(), so an edit to the text here needs no other change.
const std::string kNotFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Tinyhub)</BODY></HTML>";

// Builds the whole reply byte for byte: no space after the header colons and no Connection header.
// For ok("text/plain", "A") the length line is Content-Length:1. Tests read exactly as many bytes
// as this returns, so a header added by the server shows up as a mismatch.
std::string ok(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Must stay below kNotFoundPage. Both strings are built at program start in the order of their
// definitions, and this one reads the other's size and text.
const std::string kNotFoundReply = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:" +
                                   std::to_string(kNotFoundPage.size()) + "\r\n\r\n" + kNotFoundPage;

// The text in more goes directly before the blank line that ends the head, so it must be made of
// whole header lines, each with its own line end, such as "Connection: close\r\n". Left empty, the
// request asks for a kept HTTP/1.1 connection.
std::string get(const std::string& path, const std::string& more = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
}

// Answers every queued request of a listener on its own thread, echoing the
// method, path, tag and body, as the application's main loop would.
class answeringThread {
public:
    explicit answeringThread(httpServer_ListenerPtr listener) : m_listener(listener), m_thread([this] { run(); }) {}
    // The flag is set before the event, so the thread, once woken, finds m_stop true and leaves
    // its loop. Without the set() a thread blocked in wait() would not look at the flag and join()
    // would hang.
    ~answeringThread() {
        m_stop = true;
        m_listener->requestEvent().set();
        m_thread.join();
    }

private:
    // One wake may find several entries queued, so the inner loop pops until it gets a null
    // pointer before waiting again.
    void run() {
        while (!m_stop) {
            m_listener->requestEvent().wait();
            while (refPtr<httpServer_RequestEntry> e = m_listener->popRequest()) {
                // The single spaces are part of the expected text. A request without a body leaves
                // a trailing one, so a GET of /api with tag 3 gives "GET /api 3 ".
                std::string body = e->method() + " " + e->path() + " " + std::to_string(e->tag()) + " " + e->body();
                // A trailer of a chunked request is looked up like an ordinary header, which is
                // how the tests see that it was parsed.
                if (e->hasHeader("x-trailer")) body += " " + e->getHeader("x-trailer");
                e->reply(body.data(), static_cast<unsigned int>(body.size()), "text/plain");
            }
        }
    }

    httpServer_ListenerPtr m_listener;
    std::atomic<bool> m_stop{false};
    // Declared last because members are initialised in declaration order: run() starts at once and
    // reads m_listener and m_stop, which must exist by then.
    std::thread m_thread;
};

// A client of a listener that may be reopening its socket: a refused
// connection is tried again, for up to about five seconds.
std::unique_ptr<httpTest::client> connectWhileReopening(int port) {
    std::unique_ptr<httpTest::client> c(new httpTest::client(port));
    for (int attempt = 0; attempt < 500 && !c->connected(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.reset(new httpTest::client(port));
    }
    // After 500 pauses of 10 ms the client may still be unconnected, so callers check connected()
    // before they send.
    return c;
}

// Each test gets its own runner and one listener with default limits. A test that needs other
// limits or address lists removes that listener and calls listen() again, because both are given
// when a listener is created. m_port follows the latest listen(), and exchangeAndClose() connects
// to it.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_runner.reset(new httpServer_Runner());
        m_listener = listen(httpServerLimits());
    }
    // The fixture's reference goes before the runner is destroyed. A listener held elsewhere
    // outlives the runner's stop and keeps an unanswered connection open, as
    // StopsWithinTheLimitWithAnUnansweredRequestQueued shows.
    void TearDown() override {
        m_listener = httpServer_ListenerPtr();
        m_runner.reset();
    }

    httpServer_ListenerPtr listen(const httpServerLimits& limits, const std::vector<std::string>& white = {},
                                  const std::vector<std::string>& black = {}, int port = 0) {
        httpServer_ListenerPtr l =
            m_runner->createListener(socketOps::endpoint("127.0.0.1", port), white, black, limits);
        // With port 0 the system picks a free port, so the real number has to be read back from
        // the bound socket before a client can connect.
        socketOps::endpoint local;
        l->localAddress(local);
        m_port = local.m_port;
        return l;
    }

    // The reply to one request on a new connection, read until the server closes.
    std::string exchangeAndClose(const std::string& request, const char* from = nullptr) {
        // The request must be one that ends its connection: HTTP/1.0, Connection: close, a refused
        // request, or one with bytes after its end. With a connection that is kept,
        // readUntilClosed() would have no close to find. The from argument sets the client's own
        // address, for tests that tell addresses apart. The checks are EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        httpTest::client c(m_port, from);
        EXPECT_TRUE(c.connected());
        c.send(request);
        std::string reply;
        EXPECT_TRUE(c.readUntilClosed(reply));
        return reply;
    }

    std::unique_ptr<httpServer_Runner> m_runner;
    httpServer_ListenerPtr m_listener;
    int m_port = 0;
};

TEST_F(HttpServerTest, UnregisteredPathGetsTheNotFoundPageWithStatus200) {
    httpTest::client c(m_port);
    const std::string expected = ok("text/html", kNotFoundPage);
    for (int i = 0; i < 2; ++i) { // keep-alive: the same connection serves both
        c.send(get("/nothing"));
        EXPECT_EQ(c.read(expected.size()), expected);
    }
}

TEST_F(HttpServerTest, FilePathsServeTheFileOrTheNotFoundReply) {
    testFiles::tempDir dir;
    // The explicit length of 10 keeps the zero byte and what follows it; built from the literal
    // alone the string would end after "a". The stream is a temporary, so the file is flushed and
    // closed at the end of the statement, before the server reads it.
    std::ofstream(dir.file("page.html"), std::ios::binary) << std::string("a\0b<html/>", 10);
    // Opening the stream is enough to create the file with no bytes in it. A file that exists but
    // is empty gets the same 404 as one that is missing.
    std::ofstream(dir.file("empty.html"), std::ios::binary);
    m_listener->addFilePath("/file", "text/html", dir.file("page.html"));
    m_listener->addFilePath("/empty", "text/html", dir.file("empty.html"));
    m_listener->addFilePath("/missing", "text/html", dir.file("missing.html"));
    // The file is asked for again at the end, on the same connection, to show that the two 404
    // replies in between did not end it or shift its bytes.
    static const struct {
        const char* path;
        bool found;
    } cases[] = {{"/file", true}, {"/empty", false}, {"/missing", false}, {"/file", true}};
    httpTest::client c(m_port);
    for (const auto& k : cases) {
        // a 404 with its HTTP/1.0 status line leaves an HTTP/1.1 connection open
        const std::string expected = k.found ? ok("text/html", std::string("a\0b<html/>", 10)) : kNotFoundReply;
        c.send(get(k.path));
        EXPECT_EQ(c.read(expected.size()), expected) << k.path;
    }
}

TEST_F(HttpServerTest, ContentCallbackAndRemovedPaths) {
    m_listener->addContentPath("/content", "application/json", "{\"a\":1}");
    std::atomic<int> calls{0};
    m_listener->addCallbackPath(
        "/callback",
        [&](refPtr<httpServer_RequestEntry> e) {
            ++calls;
            // The query value arrives decoded, so %41 in the request is "A" here. Indexing the
            // first parameter relies on the request carrying one, as the single request for this
            // path does.
            const std::string body = "tag " + std::to_string(e->tag()) + " x=" + e->queryParams()[0].second.toStdString();
            // A callback supplies the complete reply, status line and headers included, and that
            // is why the body is wrapped in ok().
            e->responseText() = ok("text/plain", body);
            return true;
        },
        42);
    m_listener->addContentPath("/gone", "text/plain", "here");
    m_listener->removePath("/gone");
    static const struct {
        const char* path;
        std::string reply;
    } cases[] = {
        {"/content", ok("application/json", "{\"a\":1}")},
        {"/callback?x=%41", ok("text/plain", "tag 42 x=A")},
        {"/gone", ok("text/html", kNotFoundPage)},
        {"/CONTENT", ok("text/html", kNotFoundPage)}, // paths are case-sensitive
    };
    httpTest::client c(m_port);
    for (const auto& k : cases) {
        c.send(get(k.path));
        EXPECT_EQ(c.read(k.reply.size()), k.reply) << k.path;
    }
    // The other three requests in the table must not have reached the callback.
    EXPECT_EQ(calls, 1);

    // Replaces the page for paths that match nothing. The connection opened earlier sees the
    // change, so the default is looked up for each request and not fixed when the client connects.
    m_listener->setDefaultContent("text/plain", "default");
    c.send(get("/elsewhere"));
    EXPECT_EQ(c.read(ok("text/plain", "default").size()), ok("text/plain", "default"));
}

TEST_F(HttpServerTest, HandoffGivesTheSocketAwayStillNonBlocking) {
    std::atomic<int> handed{-1};
    std::atomic<int> userData{0};
    std::atomic<bool> nonBlocking{false};
    // The callback runs on the server's side while the test waits. It stores its results first and
    // sets the event last, so once timedWait() succeeds the three atomics hold their final values.
    event got(true);
    m_listener->addHandoffPath(
        "/stream",
        [&](refPtr<httpServer_RequestEntry> e, socketOps::tSOCKET s) {
            userData = e->tag();
            nonBlocking = (::fcntl(s, F_GETFL) & O_NONBLOCK) != 0;
            handed = s;
            got.set();
        },
        5);
    httpTest::client c(m_port);
    c.send(get("/stream"));
    ASSERT_TRUE(got.timedWait(10000));
    EXPECT_EQ(userData, 5);
    EXPECT_TRUE(nonBlocking);
    // the server neither answered nor closed it: it is ours now
    const std::string mine = "HTTP/1.0 200 OK\r\n\r\nstream";
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return, where
    // the default would be a SIGPIPE that ends the whole test program.
    ASSERT_EQ(::send(handed, mine.data(), mine.size(), MSG_NOSIGNAL), ssize_t(mine.size()));
    // The test owns the socket now, so this close is what lets the client's readUntilClosed()
    // finish.
    socketOps::close(handed);
    std::string reply;
    EXPECT_TRUE(c.readUntilClosed(reply));
    EXPECT_EQ(reply, mine);
}

TEST_F(HttpServerTest, QueuedRequestIsAnsweredFromAnotherThread) {
    m_listener->addQueuedPath("/api", 3);
    answeringThread app(m_listener);
    httpTest::client c(m_port);
    // Three ways to frame a request, sent over one connection. The chunk size 1a is hexadecimal
    // for 26, the length of the alphabet, and the extension after the semicolon does not reach the
    // body. The query is not part of path(), and an absolute URI is cut down to its path.
    static const struct {
        std::string request;
        std::string body;
    } cases[] = {
        {"POST /api?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST /api 3 hello"},
        {"POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n",
         "POST /api 3 abcdefghijklmnopqrstuvwxyz t"},
        {"GET http://host:8000/api HTTP/1.1\r\n\r\n", "GET /api 3 "},
    };
    for (const auto& k : cases) {
        c.send(k.request);
        const std::string expected = ok("text/plain", k.body);
        EXPECT_EQ(c.read(expected.size()), expected) << k.request;
    }
}

TEST_F(HttpServerTest, CountedBodyArrivingInTwoParts) {
    m_listener->addQueuedPath("/api", 1);
    answeringThread app(m_listener);
    httpTest::client c(m_port);
    c.send("POST /api HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe");
    EXPECT_EQ(c.read(1, 100), ""); // nothing until the body is complete
    c.send("llo");
    const std::string expected = ok("text/plain", "POST /api 1 hello");
    EXPECT_EQ(c.read(expected.size()), expected);
}

TEST_F(HttpServerTest, EntriesQueuedBeforeTheApplicationWakesAreTakenOldestFirst) {
    m_listener->addQueuedPath("/first", 1);
    m_listener->addQueuedPath("/second", 2);
    httpTest::client a(m_port);
    httpTest::client b(m_port);
    a.send(get("/first"));
    // The second request is sent only after the first is known to be queued. Sent together on two
    // connections, they could be queued in either order and the test of oldest first would prove
    // nothing.
    ASSERT_TRUE(m_listener->requestEvent().timedWait(10000));
    b.send(get("/second"));
    ASSERT_TRUE(m_listener->requestEvent().timedWait(10000));
    refPtr<httpServer_RequestEntry> e1 = m_listener->popRequest();
    refPtr<httpServer_RequestEntry> e2 = m_listener->popRequest();
    EXPECT_FALSE(m_listener->popRequest());
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->path(), "/first");
    EXPECT_EQ(e2->path(), "/second");
    // Answered in the reverse order of arrival, so each reply has to find its own connection by
    // its entry and not by its place in the queue. A reply of no bytes still carries a length
    // header of 0.
    e2->reply("", 0, "text/plain");
    const std::string own = "HTTP/1.1 401 Unauthorized\r\n\r\n";
    // Besides reply(), which builds the status line and headers, an entry can carry a finished
    // text of its own that sendResponse() sends unchanged.
    e1->responseText() = own;
    e1->sendResponse();
    const std::string empty = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:0\r\n\r\n";
    EXPECT_EQ(b.read(empty.size()), empty);
    EXPECT_EQ(a.read(own.size()), own);
}

TEST_F(HttpServerTest, KeepAliveRules) {
    // HTTP/1.0 closes unless the client asks to keep the connection, and HTTP/1.1 keeps it unless
    // the client asks to close. The Connection value is compared without regard to case. The
    // version is not: http/1.0 in lower case does not count as HTTP/1.0 and stays open.
    static const struct {
        const char* version;
        const char* connection;
        bool staysOpen;
    } cases[] = {
        {"HTTP/1.0", nullptr, false},      {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.1", "close", false},
        {"HTTP/1.1", nullptr, true},       {"HTTP/1.1", "Close", false},     {"HTTP/1.1", "keep-alive", true},
        {"http/1.0", nullptr, true},
    };
    m_listener->addContentPath("/a", "text/plain", "A");
    const std::string expected = ok("text/plain", "A");
    for (const auto& k : cases) {
        std::string request = std::string("GET /a ") + k.version + "\r\n";
        if (k.connection) request += std::string("Connection: ") + k.connection + "\r\n";
        request += "\r\n";
        httpTest::client c(m_port);
        c.send(request);
        EXPECT_EQ(c.read(expected.size()), expected) << request;
        if (k.staysOpen) {
            // A second exchange is the proof that the connection is open; a server that closed
            // right after the first reply would fail here.
            c.send(get("/a"));
            EXPECT_EQ(c.read(expected.size()), expected) << request;
        } else {
            std::string rest;
            EXPECT_TRUE(c.readUntilClosed(rest)) << request;
            EXPECT_EQ(rest, "") << request;
        }
    }
}

// The reply to a request the server refuses: its status line, then the close.
std::string refusal(const std::string& status) {
    // The status text, code included, is both title and body. For "400 Bad Request", 15
    // characters, the page is 54 characters of markup plus 30, so the length header says 84.
    const std::string page = "<html><head><title>" + status + "</title></head><body>" + status + "</body></html>";
    return "HTTP/1.1 " + status + "\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(page.size()) +
           "\r\nConnection:close\r\n\r\n" + page;
}

// Every malformed or oversized request gets the status line that says why,
// whole, before the close (the bytes the server did not read are read away
// first, so that the close does not reset the reply).
TEST_F(HttpServerTest, MalformedRequestsGetTheStatusLineThatSaysWhyThenTheClose) {
    // Many small lines where bigHead has one huge one. Each line has 7 fixed characters and one to
    // four digits, which adds up to about 109 KB, so this head is also larger than the 100 KB one.
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    const std::string bigHead = "GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'h') + "\r\n\r\n";
    const std::string longUri = "GET /" + std::string(20 * 1024, 'u') + " HTTP/1.1\r\n\r\n";
    // The declared length is one byte more than 1 MiB, but no more than 200,000 bytes follow. The
    // refusal must therefore come from the header, while unread body bytes are still on their way.
    const std::string overLimit = "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(200000, 'b');
    static const char* const k400 = "400 Bad Request";
    // Neighbouring cases mark where one status gives way to another. A chunk size of eight digits
    // is a valid number that is too large and gets 413, while nine digits count as malformed and
    // get 400. A long URI gets 414, although it is part of the head, and not the 431 of an
    // oversized head.
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"request line without a version", "GET /\r\n\r\n", k400},
        {"empty URI", "GET  HTTP/1.1\r\n\r\n", k400},
        {"relative URI", "GET index.html HTTP/1.1\r\n\r\n", k400},
        {"absolute URI without a host", "GET http:// HTTP/1.1\r\n\r\n", k400},
        {"absolute URI without a path", "GET http://host HTTP/1.1\r\n\r\n", k400},
        {"header line without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", k400},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", k400},
        {"length that is no number", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", k400},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", k400},
        {"negative chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n", k400},
        {"chunk size of nine digits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\n", k400},
        {"unknown coding", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
        {"chunk over the body limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nx\r\n0\r\n\r\n", "413 Payload Too Large"},
        {"length over the body limit", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413 Payload Too Large"},
        {"body over the limit, sent", overLimit, "413 Payload Too Large"},
        {"100 KB head", bigHead, "431 Request Header Fields Too Large"},
        {"10,000 headers", manyHeaders, "431 Request Header Fields Too Large"},
        {"20 KB URI", longUri, "414 URI Too Long"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchangeAndClose(c.request), refusal(c.status)) << c.name;
    // the same length twice is one length
    EXPECT_EQ(exchangeAndClose("POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"),
              ok("text/html", kNotFoundPage));
    // the listener goes on serving
    EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n"), ok("text/html", kNotFoundPage));
}

// A kept client that simply stops after its reply is closed at the time
// limit without a word; one that began its next request and stalls is
// counted in the warning.
TEST_F(HttpServerTest, AKeptClientThatStopsAfterItsReplyIsNoWarning) {
    testLog::capture log;
    httpServerLimits limits;
    // 300 ms is printed in whole seconds, so the warning expected below says "after 0 s".
    limits.requestMs = 300;
    limits.name = "test server";
    m_runner->removeListener(m_listener);
    m_listener = listen(limits);
    m_listener->addContentPath("/a", "text/plain", "A");
    const std::string reply = ok("text/plain", "A");
    httpTest::client stops(m_port), stalls(m_port);
    // Both clients finish one full exchange first, so both are kept connections. The only
    // difference is the start of a second request that stalls sends afterwards.
    for (httpTest::client* c : {&stops, &stalls}) {
        c->send(get("/a"));
        EXPECT_EQ(c->read(reply.size()), reply);
    }
    stalls.send("GET /a HT");
    std::string rest;
    EXPECT_TRUE(stops.readUntilClosed(rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(stalls.readUntilClosed(rest));
    EXPECT_EQ(rest, "");
    const std::string warning = "[HTTPSERVER] test server port " + std::to_string(m_port) +
                                ": closed 1 connection without a complete request (1 after 0 s, 0 to make room)";
    bool seen = false;
    // The warning may be logged some time after the sockets close, so the log is polled, up to 100
    // times at 50 ms, which is about 5 seconds.
    for (int wait = 0; wait < 100 && !seen; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const testLog::logLine& l : log.entries()) seen = seen || l.second == warning;
    }
    EXPECT_TRUE(seen);
    // Any other line about closed connections must equal the expected one too. If the client that
    // merely stopped were counted, the line would say 2 connections and fail here.
    for (const testLog::logLine& l : log.entries())
        EXPECT_TRUE(l.second.find(": closed ") == std::string::npos || l.second == warning) << l.second;
}

// One request sent as it is, and the whole reply the client reads.
struct requestCase {
    // Shown when a case fails, to tell which one it was. An empty reply in a case means that the
    // connection closes without an answer.
    const char* name;
    std::string request;
    std::string reply;
};

// Requests are not pipelined: what follows a complete request is dropped, it
// never becomes the request's body, and the connection ends with the first
// reply, so the client learns at once that nothing more comes.
TEST_F(HttpServerTest, BytesAfterACompleteRequestEndTheConnectionWithTheFirstReply) {
    m_listener->addContentPath("/a", "text/plain", "A");
    m_listener->addContentPath("/b", "text/plain", "B");
    m_listener->addQueuedPath("/echo", 4);
    answeringThread answers(m_listener);
    // Without a length or chunked coding a POST has an empty body, so the GET that follows it must
    // not be echoed. In the chunked case the body ends at the zero chunk, and what comes after is
    // dropped in the same way.
    static const requestCase kCases[] = {
        {"two requests in one packet", get("/a") + get("/b"), ok("text/plain", "A")},
        {"counted body and more",
         "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get("/b"), ok("text/plain", "POST /echo 4 hello")},
        {"no length and more", "POST /echo HTTP/1.1\r\n\r\n" + get("/b"), ok("text/plain", "POST /echo 4 ")},
        {"chunked body and more",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n" + get("/b"),
         ok("text/plain", "POST /echo 4 hi")},
    };
    for (const auto& c : kCases) {
        // The time bound tells a close that comes with the reply from one that comes after the
        // server has waited for something more.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchangeAndClose(c.request), c.reply) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    }
    // one request at a time on a kept connection is served as before
    httpTest::client kept(m_port);
    kept.send(get("/a"));
    EXPECT_EQ(kept.read(ok("text/plain", "A").size()), ok("text/plain", "A"));
    kept.send(get("/b"));
    EXPECT_EQ(kept.read(ok("text/plain", "B").size()), ok("text/plain", "B"));
}

// A client that sends its whole request and then closes its side still gets
// the reply; one that closes before the end gets none.
TEST_F(HttpServerTest, AWholeRequestIsAnsweredWhenItsClientHalfCloses) {
    m_listener->addQueuedPath("/echo", 4);
    answeringThread answers(m_listener);
    static const requestCase kCases[] = {
        {"plain", get("/echo"), ok("text/plain", "GET /echo 4 ")},
        {"counted", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ok("text/plain", "POST /echo 4 abc")},
        {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         ok("text/plain", "POST /echo 4 abcde")},
        {"chunked with trailer",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-Trailer: t\r\n\r\n",
         ok("text/plain", "POST /echo 4 z t")},
        {"counted, cut short", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", ""},
        {"chunked, cut short", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", ""},
    };
    for (const auto& c : kCases) {
        httpTest::client client(m_port);
        client.send(c.request);
        // Ends the sending direction and leaves the receiving one open. The server sees the end of
        // input, and the client can still read a reply. In the two cases cut short, 9 bytes are
        // promised and 3 arrive, so the end of input means an incomplete request.
        client.shutdownWrite();
        std::string reply;
        EXPECT_TRUE(client.readUntilClosed(reply)) << c.name;
        EXPECT_EQ(reply, c.reply) << c.name;
    }
}

// A body is held to its length and to the limit, however much the client sends.
TEST_F(HttpServerTest, ABodyIsReadToItsLengthAndTheLimitHolds) {
    httpServerLimits limits;
    limits.bodyBytes = 1000;
    m_runner->removeListener(m_listener);
    m_listener = listen(limits);
    m_listener->addQueuedPath("/echo", 4);
    answeringThread answers(m_listener);
    const std::string full(1000, 'b');
    // The header says what is declared and sent says what really goes out, so the two can
    // disagree. The limit is inclusive: 1000 bytes are answered and 1001 are refused. Without a
    // length header the 200,000 bytes are not a body at all, and the echo shows an empty one.
    static const struct {
        const char* name;
        std::string lengthHeader;
        std::size_t sent;
        bool answered;
    } kCases[] = {
        {"at the limit", "Content-Length: 1000\r\n", 1000, true},
        {"at the limit, far more sent", "Content-Length: 1000\r\n", 200000, true},
        {"over the limit", "Content-Length: 1001\r\n", 1001, false},
        {"no length, far more sent", "", 200000, true},
    };
    for (const auto& c : kCases) {
        httpTest::client client(m_port);
        // Connection: close is needed for the case that sends exactly its body. Nothing extra
        // follows to end that connection, and readUntilClosed() waits for the close.
        std::string request =
            "POST /echo HTTP/1.1\r\nConnection: close\r\n" + c.lengthHeader + "\r\n" + std::string(c.sent, 'b');
        client.send(request);
        std::string reply;
        EXPECT_TRUE(client.readUntilClosed(reply)) << c.name;
        const std::string body = c.lengthHeader.empty() ? "" : full;
        EXPECT_EQ(reply, c.answered ? ok("text/plain", "POST /echo 4 " + body) : refusal("413 Payload Too Large"))
            << c.name;
    }
}

// An address past its rate waits for its turn, unread; another address is
// answered at once, and the log says once that the first is held.
TEST_F(HttpServerTest, AnAddressPastItsRateWaitsAndOthersDoNot) {
    testLog::capture log;
    httpServerLimits limits;
    // One request every 10 seconds once the burst of 2 is used up. The first two requests pass at
    // once and the third has to wait, far longer than the test lasts.
    limits.requestsPerSecond = 0.1;
    limits.requestBurst = 2;
    limits.name = "test server";
    m_runner->removeListener(m_listener);
    m_listener = listen(limits);
    const std::string reply = ok("text/html", kNotFoundPage);
    httpTest::client kept(m_port, "127.0.0.2");
    kept.send(get("/"));
    EXPECT_EQ(kept.read(reply.size()), reply);
    // The second request uses a new connection from the same address. The third is held even
    // though it is only the second on its own connection, which shows that the count belongs to
    // the address.
    EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n", "127.0.0.2"), reply);
    // the third request of 127.0.0.2, on its kept connection: its turn is 10 s away
    kept.send(get("/"));
    EXPECT_EQ(kept.read(1, 300), "");
    EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n", "127.0.0.3"), reply);
    // The rate of 0.1 is logged as a whole number, hence "0 a second".
    const std::string line = "[HTTPSERVER] test server port " + std::to_string(m_port) +
                             ": requests from 127.0.0.2 held to 0 a second";
    bool seen = false;
    for (const testLog::logLine& l : log.entries()) seen = seen || l.second == line;
    EXPECT_TRUE(seen);
}

TEST_F(HttpServerTest, LargeResponseGoesOutOverSeveralSlices) {
    std::string big(4 * 1024 * 1024, 'x');
    // Puts a letter at the start of each 4096-byte block, cycling through a to z: block 0 gets
    // 'a', block 25 'z' and block 26 'a' again. A block lost, repeated or out of place then
    // changes the text, which plain x characters would hide.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    m_listener->addContentPath("/big", "application/octet-stream", big);
    httpTest::client c(m_port);
    c.send(get("/big"));
    const std::string expected = ok("application/octet-stream", big);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 4 MB.
    EXPECT_TRUE(c.read(expected.size()) == expected);
}

TEST_F(HttpServerTest, WhiteAndBlackLists) {
    static const struct {
        std::vector<std::string> white;
        std::vector<std::string> black;
        const char* from;
        bool accepted;
    } cases[] = {
        {{}, {}, "127.0.0.1", true},
        {{}, {"*.*.*.*"}, "127.0.0.1", false},
        {{"127.0.0.1"}, {"*.*.*.*"}, "127.0.0.1", true}, // the white list wins
        {{"127.0.0.1"}, {"*.*.*.*"}, "127.0.0.2", false},
        {{}, {"127.0.*.2"}, "127.0.0.2", false},
        {{}, {"127.0.*.2"}, "127.0.0.3", true},
        {{}, {"127.0.0.02"}, "127.0.0.2", true}, // parts are compared as text
    };
    // The lists are set when a listener is created, so each case needs a new one. A rejected
    // client still connects, because the system completes the handshake before the server looks at
    // the address; it is then closed without a byte, which is the empty reply expected here.
    for (const auto& k : cases) {
        m_runner->removeListener(m_listener);
        m_listener = listen(httpServerLimits(), k.white, k.black);
        const std::string reply = exchangeAndClose("GET / HTTP/1.0\r\n\r\n", k.from);
        EXPECT_EQ(reply, k.accepted ? ok("text/html", kNotFoundPage) : "") << k.from;
    }
}

TEST_F(HttpServerTest, MalformedPatternClosesEveryClientAndTheListenerReopens) {
    m_runner->removeListener(m_listener);
    // A fixed port is needed because the listener has to come back on the same one. The pattern
    // given to it has three parts where an address has four.
    const int port = httpTest::freePort();
    m_listener = listen(httpServerLimits(), {}, {"192.168.1"}, port);
    for (int i = 0; i < 3; ++i) {
        // each failure closes and reopens the listening socket on the same
        // port; a client that comes in between is refused and tries again
        std::unique_ptr<httpTest::client> c = connectWhileReopening(port);
        ASSERT_TRUE(c->connected());
        c->send("GET / HTTP/1.0\r\n\r\n");
        std::string reply;
        EXPECT_TRUE(c->readUntilClosed(reply));
        EXPECT_EQ(reply, "");
    }
}

TEST_F(HttpServerTest, ListenerErrors) {
    int port = 0;
    // Holds the port for the length of the test, so that the bind in the next step has to fail.
    socketTest::scopedFd busy(socketTest::listenLoopback(port));
    // A failed bind is a runtime_error carrying the system's own text, while the misuse of the
    // runner further down, a duplicate or unknown listener, is a logic_error. FAIL() ends the test
    // if no exception comes.
    try {
        m_runner->createListener(socketOps::endpoint("127.0.0.1", port), {}, {});
        FAIL() << "bound a busy port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not bind to 127.0.0.1:" + std::to_string(port) + " because Address already in use");
    }
    // Built from endpoint(), which is also what the next call passes to the runner, so the text
    // fits whatever port that endpoint carries.
    const std::string same = "127.0.0.1:" + std::to_string(m_listener->endpoint().m_port);
    // The message starts with the full signature of the throwing function. Renaming addListener or
    // changing its parameter type changes this text as well.
    static const char* const kAdd =
        "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
    try {
        m_runner->createListener(m_listener->endpoint(), {}, {});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kAdd) + " -  Listener for " + same + " already exists");
    }
    try {
        m_runner->removeListener(socketOps::endpoint("127.0.0.1", 1));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  "
                                         "Listener for 127.0.0.1:1 does not exist");
    }
    // the first listener keeps working
    EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n"), ok("text/html", kNotFoundPage));

    m_runner->removeListener(m_listener->endpoint());
    httpTest::client refused(m_port);
    EXPECT_FALSE(refused.connected()); // closed at once
    try {
        // The listener is already gone from the runner, so removing it through the pointer must
        // fail as removing by endpoint does. The fixture's reference is still valid, which makes
        // the call itself possible.
        m_runner->removeListener(m_listener);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find(" does not exist"), std::string::npos);
    }
}

// A listener whose socket cannot be reopened pauses between attempts: the
// runner goes on serving the other listeners without spinning, recovers once
// the port is free, and still stops at once.
TEST_F(HttpServerTest, ListenerThatCannotReopenBacksOffWithoutSpinning) {
    const int port = httpTest::freePort();
    httpServerLimits limits;
    limits.retryPauseMs = 200;
    httpServer_ListenerPtr broken = m_runner->createListener(socketOps::endpoint("127.0.0.1", port), {}, {}, limits);
    std::atomic<int> holder{-1};
    // runs on the runner thread: the listening socket goes, and the port is taken
    broken->addCallbackPath(
        "/take",
        [&](refPtr<httpServer_RequestEntry> e) {
            // The lambda captures by reference, so it may run only while the test's locals exist.
            // The single /take request below is what runs it.
            broken->closeSocket();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // address reuse: this request's own connection still holds the port
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in sa = socketTest::loopback(port);
            // A successful bind keeps the descriptor open in holder, which blocks the listener's
            // attempts to reopen. On failure holder stays at -1 and the ASSERT_GE below stops the
            // test, since nothing would be blocking the port.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0)
                holder = fd;
            else
                ::close(fd);
            e->responseText() = ok("text/plain", "taken");
            return true;
        },
        0);
    {
        httpTest::client c(port);
        c.send("GET /take HTTP/1.0\r\n\r\n");
        std::string reply;
        EXPECT_TRUE(c.readUntilClosed(reply));
        EXPECT_EQ(reply, ok("text/plain", "taken"));
    }
    ASSERT_GE(holder.load(), 0);

    // Counts the processor time of the whole process, so the runner thread is included, and the
    // test's own small share too.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // the other listener is served while the broken one pauses
    for (int i = 0; i < 5; ++i) {
        // Five rounds with a pause of 200 ms take about a second, long enough for several attempts
        // at the configured retry pause.
        EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n"), ok("text/html", kNotFoundPage));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Adds user and system time in milliseconds: 1 s of user time and 250,000 microseconds of
    // system time give 1250.
    const auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000LL + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    // a runner retrying without pause would burn the whole second
    EXPECT_LT(cpuMs(after) - cpuMs(before), 500);

    ::close(holder.load());
    // The listener may be in the middle of a pause when the port becomes free, so the first
    // connections can be refused. The helper's five seconds cover many pauses of 200 ms.
    std::unique_ptr<httpTest::client> back = connectWhileReopening(port);
    ASSERT_TRUE(back->connected());
    back->send("GET /nothing HTTP/1.0\r\n\r\n");
    std::string reply;
    EXPECT_TRUE(back->readUntilClosed(reply));
    EXPECT_EQ(reply, ok("text/html", kNotFoundPage));
}

TEST_F(HttpServerTest, IdleClientsAreClosed) {
    httpServerLimits limits;
    limits.idleMs = 200;
    m_runner->removeListener(m_listener);
    m_listener = listen(limits);
    httpTest::client silent(m_port);
    // One client sends nothing and the other an unfinished request line; the idle limit must close
    // both without a reply.
    httpTest::client half(m_port);
    half.send("GET / HTT");
    std::string got;
    EXPECT_TRUE(silent.readUntilClosed(got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(half.readUntilClosed(got));
    EXPECT_EQ(got, "");
}

// At the cap the client that has waited longest without a whole request
// makes room; one whose request is being answered is never chosen. A client
// that trickles its request is closed at the time limit all the same.
TEST_F(HttpServerTest, AFullListenerClosesTheLongestWaitingClientForANewOne) {
    testLog::capture log;
    httpServerLimits limits;
    // The three slots are taken by answered, oldest and trickling, in that order, so the next
    // connection finds the listener full.
    limits.connections = 3;
    limits.requestMs = 600;
    limits.name = "test server";
    m_runner->removeListener(m_listener);
    m_listener = listen(limits);
    m_listener->addQueuedPath("/wait", 1);
    httpTest::client answered(m_port);
    answered.send(get("/wait", "Connection: close\r\n"));
    ASSERT_TRUE(m_listener->requestEvent().timedWait(5000));
    // Held without a reply, so this connection counts as being answered. It is the oldest of the
    // three, and choosing by age alone would close it first.
    refPtr<httpServer_RequestEntry> inHand = m_listener->popRequest();
    httpTest::client oldest(m_port);
    // The short pauses make the waiting times clearly different, so that oldest has waited longer
    // than trickling.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    httpTest::client trickling(m_port);
    trickling.send("GET / HTT");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // full: the new client takes the slot of the oldest waiting one
    EXPECT_EQ(exchangeAndClose("GET / HTTP/1.0\r\n\r\n"), ok("text/html", kNotFoundPage));
    std::string got;
    // The 300 ms allowed here end before the 600 ms request limit can pass, so a close seen now
    // comes from making room and not from the time limit.
    EXPECT_TRUE(oldest.readUntilClosed(got, 300));
    EXPECT_EQ(got, "");
    const auto trickleStart = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - trickleStart < std::chrono::seconds(5)) {
        // A byte goes out in each round of up to 100 ms. The client is never silent for long, so
        // the close can only come from a limit on the whole request.
        trickling.send("T");
        closed = trickling.readUntilClosed(got, 100);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    // the request in hand survived both and is answered
    inHand->reply("late", 4, "text/plain");
    EXPECT_EQ(answered.read(ok("text/plain", "late").size()), ok("text/plain", "late"));
    // one warning per burst, with the counts (a slow machine may split the burst)
    const std::string prefix = "[HTTPSERVER] test server port " + std::to_string(m_port) + ": closed ";
    unsigned expired = 0, evicted = 0;
    for (int wait = 0; wait < 100 && expired + evicted < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each pass reads the whole log again, so the counts start from zero; otherwise a line
        // found in an earlier pass would be counted twice.
        expired = evicted = 0;
        for (const testLog::logLine& l : log.entries()) {
            if (l.second.compare(0, prefix.size(), prefix) != 0) continue;
            static const std::regex kCounts(
                "([0-9]+) connections? without a complete request \\(([0-9]+) after 0 s, ([0-9]+) to make room\\)");
            std::smatch m;
            const std::string rest = l.second.substr(prefix.size());
            ASSERT_TRUE(std::regex_match(rest, m, kCounts)) << l.second;
            // The total in the line must be the sum of its two reasons, whether the closes were
            // reported in one line or in two.
            EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2]) + std::stoul(m[3]));
            expired += static_cast<unsigned>(std::stoul(m[2]));
            evicted += static_cast<unsigned>(std::stoul(m[3]));
        }
    }
    EXPECT_EQ(expired, 1u);
    EXPECT_EQ(evicted, 1u);
}

TEST(HttpServerStopTest, StopsWithinTheLimitWithAnUnansweredRequestQueued) {
    auto runner = std::make_unique<httpServer_Runner>(); // the application's 5 s limit
    httpServer_ListenerPtr listener = runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    listener->addQueuedPath("/api", 1);
    socketOps::endpoint local;
    listener->localAddress(local);
    httpTest::client waiting(local.m_port);
    httpTest::client idle(local.m_port);
    waiting.send(get("/api"));
    ASSERT_TRUE(listener->requestEvent().timedWait(10000));
    refPtr<httpServer_RequestEntry> unanswered = listener->popRequest();
    ASSERT_TRUE(unanswered);
    const auto before = std::chrono::steady_clock::now();
    // Destroying the runner stops it. The request taken from the queue has no reply yet, so the
    // stop waits for its full limit of 5 seconds; the lower bound of 4.9 leaves a little room for
    // timer accuracy.
    runner.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(30));
    std::string got;
    EXPECT_TRUE(idle.readUntilClosed(got)); // an idle connection ends at the stop
    // The test's own reference has kept the listener, and with it the waiting connection, alive
    // past the runner. Dropping it is what closes that socket.
    listener = httpServer_ListenerPtr();    // the last holder closes the waiting one
    EXPECT_TRUE(waiting.readUntilClosed(got));
    EXPECT_EQ(got, "");
    unanswered->reply("late", 4, "text/plain"); // nobody listens any more; harmless
}

TEST(HttpServerStopTest, StopsWithoutWaitingWhenNothingIsBusy) {
    httpServerRunnerTimeSetting setting;
    // Twice the 30 seconds allowed below, so a stop that waited for the idle connection would fail
    // the test and not merely run slower.
    setting.stopLimitMicroseconds = 60u * 1000u * 1000u;
    auto runner = std::make_unique<httpServer_Runner>(setting);
    httpServer_ListenerPtr listener = runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    socketOps::endpoint local;
    listener->localAddress(local);
    httpTest::client idle(local.m_port);
    // An HTTP/1.1 request without a Connection header leaves the connection open after its reply,
    // so at the stop there is a kept client with nothing in progress.
    idle.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(idle.read(ok("text/html", kNotFoundPage).size()), ok("text/html", kNotFoundPage));
    const auto before = std::chrono::steady_clock::now();
    runner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    std::string got;
    EXPECT_TRUE(idle.readUntilClosed(got));
}

TEST(HttpServerStopTest, RunnerWithoutListenersStops) {
    // The loop body is just the declaration, so each runner is destroyed right after its
    // construction. The stop must work even if its thread has barely begun to run.
    for (int i = 0; i < 3; ++i) httpServer_Runner runner;
}

} // namespace
