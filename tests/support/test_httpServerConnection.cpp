// One server connection stepped by hand on the test thread: the request
// parser, its failures and limits, and a listener's retry pause, over real
// loopback sockets.

#include "support/web/httpServerConnection.h"
#include "support/web/httpServerListener.h"

#include "support/httpTestClient.h"
#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <thread>

namespace {

// The tests drive this machine only through timeSlice() on their own thread. No runner is
// involved, so each state change happens at a known call.
typedef refCountedTimeSlicer<httpServer_Connection, trigger> connectionMachine;
typedef httpServer_Connection conn;

// Waits until the server end has something to read, then steps the
// connection until it waits or ends.
trigger stepWhenReadable(connectionMachine& c, int serverFd) {
    // The wait is bounded at five seconds and its result is not looked at. After a timeout the
    // connection is stepped anyway, and the caller's checks decide.
    pollfd p = {serverFd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    for (;;) {
        trigger t = c.timeSlice();
        // runAgain means there is more to do without waiting, so one readable event may carry the
        // machine through several states. Stopping at the first slice would leave a request half
        // parsed.
        if (t.done || !t.runAgain) return t;
    }
}

// Each test gets a real connected socket pair. The test holds the client end, and the machine owns
// the server end. The listener is never stepped in these tests: it supplies the limits and the
// registered path, and holds the queue of complete requests.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { makeConnection(httpServerLimits()); }

    void makeConnection(const httpServerLimits& limits) {
        // The old connection goes first because it was constructed with a reference to the old
        // listener, which the next statement destroys.
        m_connection.reset();
        m_listener.reset(new httpServer_ListenerMachine(socketOps::endpoint("127.0.0.1", 0),
                                                        std::vector<std::string>(), std::vector<std::string>(),
                                                        limits));
        // Requests for /q are queued under this path, and the 7 comes back as the entry's tag().
        m_listener->addQueuedPath("/q", 7);
        socketTest::scopedFd server;
        ASSERT_TRUE(socketTest::connectedPair(m_client, server));
        // The number must be read before release() empties the holder below. The connection takes
        // over the descriptor, so m_serverFd is only a borrowed copy for poll() and is never
        // closed here.
        m_serverFd = server.get();
        m_connection.reset(new connectionMachine(server.release(), *m_listener));
    }

    // Sends the bytes (and closes the client's side when asked), then steps.
    trigger feed(const std::string& bytes, bool thenClose = false) {
        // An empty string sends nothing, which lets a test close the client's side as its very
        // first act.
        if (!bytes.empty()) {
            EXPECT_EQ(::send(m_client.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        }
        // Without a close, one wait is enough. With one, only the sending direction is shut, so
        // the server sees the end of the stream while the client can still receive.
        if (!thenClose) return stepWhenReadable(*m_connection, m_serverFd);
        ::shutdown(m_client.get(), SHUT_WR);
        // the bytes and the end of stream may take one step each
        trigger t = stepWhenReadable(*m_connection, m_serverFd);
        // End of stream also counts as readable, so this second wait returns at once. It is
        // skipped when the first round already finished the connection.
        if (!t.done) t = stepWhenReadable(*m_connection, m_serverFd);
        return t;
    }

    // The queued entry of a complete request to /q.
    refPtr<httpServer_RequestEntry> queued(const std::string& request) {
        // The bytes need only complete a request, not be a whole one: an earlier feed() may have
        // sent the beginning. The connection must still be alive afterwards, because it has a
        // reply to send.
        trigger t = feed(request);
        EXPECT_FALSE(t.done) << m_connection->lastError();
        EXPECT_TRUE(m_listener->hasRequests());
        return m_listener->popRequest();
    }

    socketTest::scopedFd m_client;
    int m_serverFd = -1;
    // Declared before m_connection so that it is destroyed after it, the same order
    // makeConnection() keeps by hand.
    std::unique_ptr<httpServer_ListenerMachine> m_listener;
    std::unique_ptr<connectionMachine> m_connection;
};

TEST_F(ConnectionTest, RequestLineHeadersAndQuery) {
    refPtr<httpServer_RequestEntry> e =
        queued("GET /q?x=1&y=%41 HTTP/1.1\r\nX-Test : a b \r\nHost: one\r\nHost: two\r\n\r\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->method(), "GET");
    // The URI stays exactly as sent, while the query parameters taken from it are decoded: %41
    // remains here but becomes A in the second pair.
    EXPECT_EQ(e->uri(), "/q?x=1&y=%41");
    EXPECT_EQ(e->version(), "HTTP/1.1");
    EXPECT_EQ(e->path(), "/q");
    ASSERT_EQ(e->queryParams().size(), 2u);
    EXPECT_EQ(e->queryParams()[0], queryPair("x", "1"));
    EXPECT_EQ(e->queryParams()[1], queryPair("y", "A"));
    // Blanks around the name and the value are dropped, and the one inside the value is kept:
    // "X-Test : a b " is stored as x-test with "a b".
    EXPECT_EQ(e->getHeader("x-test"), "a b");
    // Of two headers with the same name, the later one wins.
    EXPECT_EQ(e->getHeader("host"), "two");
    EXPECT_EQ(e->getHeader("X-Test"), ""); // names are kept in lower case
    EXPECT_EQ(e->tag(), 7);
    EXPECT_EQ(e->peerAddress(), "127.0.0.1");
    EXPECT_GT(e->peerPort(), 0);
    EXPECT_TRUE(e->body().empty());
}

TEST_F(ConnectionTest, AbsoluteUriEmptyQueryAndVersionWithSpaces) {
    // An absolute URI is cut down to its path, so it still matches /q. A bare question mark gives
    // no parameters rather than one empty pair. Everything after the second space is the version,
    // further spaces included.
    static const struct {
        const char* requestLine;
        const char* path;
        std::size_t params;
        const char* version;
    } cases[] = {
        {"GET http://host:8000/q?c=d HTTP/1.1", "/q", 1, "HTTP/1.1"},
        {"GET /q? HTTP/1.1", "/q", 0, "HTTP/1.1"},
        {"POST /q HTTP/1.1 x", "/q", 0, "HTTP/1.1 x"},
    };
    for (const auto& c : cases) {
        // A connection with a queued request waits for its reply and would not read the next case,
        // so each case starts afresh.
        makeConnection(httpServerLimits());
        refPtr<httpServer_RequestEntry> e = queued(std::string(c.requestLine) + "\r\n\r\n");
        ASSERT_TRUE(e) << c.requestLine;
        EXPECT_EQ(e->path(), c.path) << c.requestLine;
        EXPECT_EQ(e->queryParams().size(), c.params) << c.requestLine;
        EXPECT_EQ(e->version(), c.version) << c.requestLine;
    }
}

// A refused request is answered with its status line, then the connection
// lingers until the client closes its side, and ends.
TEST_F(ConnectionTest, MalformedAndOversizedRequestsAreAnsweredWithTheirStatusThenClosed) {
    // Long enough to pass the default header limit. In the request line it gives 414, even though
    // no line end was ever sent; in a header line it gives 431.
    const std::string longLine(17000, 'a');
    // The chunk sizes probe the number parser. Signs and nine hex digits are malformed, but
    // ffffffff has a legal eight digits and must be refused as too large, not wrap to a negative
    // size. Likewise a Content-Length beyond 64 bits is too large rather than bad. 1048577 is one
    // more than 1024 * 1024, and is refused from the header alone, before any body byte arrives.
    static const struct {
        std::string bytes;
        const char* error;
        const char* status;
    } cases[] = {
        {"GET /\r\n\r\n", "Badly formed http request", "400 Bad Request"},
        {"GET  HTTP/1.1\r\n\r\n", "Badly formed http request. Request URI empty", "400 Bad Request"},
        {"GET index.html HTTP/1.1\r\n\r\n", "Badly formed http request. Absolute URI missing protocol specifier.",
         "400 Bad Request"},
        {"GET http:// HTTP/1.1\r\n\r\n", "Badly formed http request. URI has no host after protocol specifier",
         "400 Bad Request"},
        {"GET http://host HTTP/1.1\r\n\r\n", "Badly formed http request. There is no path.", "400 Bad Request"},
        {"GET /q HTTP/1.1\r\nNoColon\r\n\r\n", "Badly formed http request", "400 Bad Request"},
        {"GET /q HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "Badly formed http request", "400 Bad Request"},
        {"GET /q HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)",
         "501 Not Implemented"},
        {"GET /q HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "Unsupported transfer encoding (gzip, chunked)", "501 Not Implemented"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "Bad chunk size", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+1\r\n", "Bad chunk size", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\n", "Bad chunk size", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n", "Request body too large",
         "413 Payload Too Large"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", "Request body too large",
         "413 Payload Too Large"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n",
         "Badly formed http request", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "Bad Content-Length (-1)", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "Bad Content-Length (5x)", "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "Differing Content-Length headers",
         "400 Bad Request"},
        {"POST /q HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "Request body too large", "413 Payload Too Large"},
        {"POST /q HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "Request body too large",
         "413 Payload Too Large"},
        {"GET /" + longLine, "Request header too large", "414 URI Too Long"},
        {"GET /q HTTP/1.1\r\nX: " + longLine + "\r\n\r\n", "Request header too large",
         "431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters so that the cases with the long line don't flood a failure message.
        SCOPED_TRACE(c.bytes.substr(0, 60));
        makeConnection(httpServerLimits());
        trigger t = feed(c.bytes);
        EXPECT_EQ(m_connection->lastError(), c.error);
        EXPECT_FALSE(m_listener->hasRequests());
        // the reply, while the connection is stepped
        const std::string head = std::string("HTTP/1.1 ") + c.status + "\r\n";
        std::string got;
        // Client and server share this thread, so receiving and stepping have to alternate; a
        // blocking read would wait for a reply nobody is sending. The closing tag marks the end of
        // the error page, and 500 rounds of 10 ms bound the wait to about five seconds.
        for (int i = 0; i < 500 && got.find("</html>") == std::string::npos && !t.done; ++i) {
            pollfd p = {m_client.get(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(m_client.get(), buffer, sizeof buffer, 0);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            }
            // Stepped even when nothing was received, since it is this step that sends the reply.
            do t = m_connection->timeSlice();
            while (t.runAgain && !t.done);
        }
        // Zero means that the reply begins with the expected status line. A reply shorter than
        // that line compares as different.
        EXPECT_EQ(got.compare(0, head.size(), head), 0) << got;
        EXPECT_NE(got.find("\r\nConnection:close\r\n"), std::string::npos) << got;
        // The reply is out but the client has not closed, so the connection must still be there.
        EXPECT_EQ(m_connection->state(), &conn::lingerState);
        // it ends once the client has closed its side
        ::shutdown(m_client.get(), SHUT_WR);
        // Each round waits for the client's end of stream to show, and the count keeps a
        // connection that never ends from hanging the test.
        for (int i = 0; i < 10 && !t.done; ++i) t = stepWhenReadable(*m_connection, m_serverFd);
        EXPECT_TRUE(t.done);
    }
}

TEST_F(ConnectionTest, ClientClosingEarlyEndsTheConnection) {
    // The message depends on what was being read: a counted body cut short, here 2 of 5 bytes, has
    // its own text, while lines and chunks share the other.
    static const struct {
        const char* bytes;
        const char* error;
    } cases[] = {
        {"", "Premature end of stream"},
        {"GET /q HTT", "Premature end of stream"},
        {"POST /q HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "Premature socket close"},
        {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "Premature end of stream"},
    };
    for (const auto& c : cases) {
        makeConnection(httpServerLimits());
        trigger t = feed(c.bytes, true);
        EXPECT_TRUE(t.done) << c.bytes;
        EXPECT_EQ(m_connection->lastError(), c.error) << c.bytes;
    }
}

TEST_F(ConnectionTest, CountedBodyInTwoReceivesAndExtraBytesDropped) {
    // Two of the five body bytes have come, so the request must not be queued yet. The next three
    // complete it, and the entry holds both parts joined.
    EXPECT_FALSE(feed("POST /q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe").done);
    EXPECT_FALSE(m_listener->hasRequests());
    refPtr<httpServer_RequestEntry> e = queued("llo");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body(), "hello");
    EXPECT_EQ(e->contentLength(), 5);

    makeConnection(httpServerLimits());
    // Eight bytes follow the header but only five are counted, so "123" must not reach the body.
    e = queued("POST /q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello123");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body(), "hello");
}

TEST_F(ConnectionTest, ChunkedBodyWithExtensionsAndTrailers) {
    const std::string payload = "abcdefghijklmnopqrstuvwxyz";
    // The size 1a is hexadecimal for 26, the length of the payload, and the extension after the
    // semicolon is ignored. With the second chunk of 3 the body is 29 bytes. The coding's name is
    // matched without regard to case.
    refPtr<httpServer_RequestEntry> e = queued("POST /q HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nX-T: head\r\n\r\n"
                                               "1a;name=v\r\n" + payload + "\r\n3\r\n123\r\n0\r\nX-T: tail\r\n\r\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body(), payload + "123");
    EXPECT_EQ(e->getHeader("x-t"), "tail"); // a trailer replaces the header
    // The length reflects the header, which a chunked request lacks, and not the size of the body
    // received.
    EXPECT_EQ(e->contentLength(), 0);
}

TEST_F(ConnectionTest, ChunksAddUpToTheBodyLimit) {
    httpServerLimits limits;
    // The limit holds for the sum of the chunks and is inclusive: 5 + 5 = 10 fits, while 5 + 6 and
    // 10 + 1 both make 11 and are refused, although no more than one chunk's size is ever near the
    // limit.
    limits.bodyBytes = 10;
    static const struct {
        const char* chunks;
        bool fits;
    } cases[] = {
        {"5\r\n12345\r\n5\r\n12345\r\n0\r\n\r\n", true},
        {"5\r\n12345\r\n6\r\n123456\r\n0\r\n\r\n", false},
        {"a\r\n1234567890\r\n1\r\n1\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        makeConnection(limits);
        (void)feed(std::string("POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + c.chunks);
        EXPECT_EQ(m_listener->hasRequests(), c.fits) << c.chunks;
        EXPECT_EQ(m_connection->lastError(), c.fits ? "" : "Request body too large") << c.chunks;
    }
}

TEST_F(ConnectionTest, AnsweredOnlyAfterTheApplicationRepliesThenKeepsAlive) {
    refPtr<httpServer_RequestEntry> e = queued("GET /q HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(e);
    trigger t = m_connection->timeSlice(); // still waiting: only the wake pipe is watched
    EXPECT_FALSE(t.runAgain);
    ASSERT_EQ(t.readSockets.size(), 1u);
    // The client's socket is not watched while a request is in hand, so further bytes from the
    // client can't wake the connection before the reply.
    EXPECT_NE(t.readSockets[0], m_serverFd);
    e->reply("ok", 2, "text/plain");
    for (t = m_connection->timeSlice(); t.runAgain; t = m_connection->timeSlice()) {
    }
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:2\r\n\r\nok";
    std::string got(expected.size(), '\0');
    // MSG_WAITALL blocks until the full expected length has arrived, so a reply delivered in
    // pieces still compares as one string.
    ASSERT_EQ(::recv(m_client.get(), &got[0], got.size(), MSG_WAITALL), ssize_t(expected.size()));
    EXPECT_EQ(got, expected);
    // back to waiting for the next request line
    t = m_connection->timeSlice();
    EXPECT_FALSE(t.done);
    EXPECT_EQ(m_connection->state(), &conn::readRequestLineState);
}

TEST_F(ConnectionTest, AbortEndsAConnectionBetweenRequestsButNotOneWithARequestInHand) {
    // The request line is unfinished, so no request exists yet and the abort may end the
    // connection at its next step.
    EXPECT_FALSE(feed("GET /q HT").done);
    m_connection->requestAbort();
    EXPECT_TRUE(m_connection->timeSlice().done);

    makeConnection(httpServerLimits());
    refPtr<httpServer_RequestEntry> e = queued("GET /q HTTP/1.1\r\n\r\n");
    m_connection->requestAbort();
    // The application still holds an entry it may reply to, so the connection stays in its waiting
    // state despite the abort.
    EXPECT_FALSE(m_connection->timeSlice().done);
    EXPECT_EQ(m_connection->state(), &conn::requestCompleteState);
}

TEST_F(ConnectionTest, IdleClientIsClosedAfterTheLimit) {
    httpServerLimits limits;
    limits.idleMs = 50;
    makeConnection(limits);
    trigger t = feed("GET /q HT");
    ASSERT_FALSE(t.done);
    // A nonzero wakeAt asks to be stepped at that time even if no socket becomes ready. It is in
    // milliseconds of the steady clock, which is why it can be turned into a time point below.
    ASSERT_NE(t.wakeAt, 0);
    // the runner steps it again at the wake time, idle or not
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(t.wakeAt)));
    // Nothing more was sent, so only the elapsed time can end the connection here.
    t = m_connection->timeSlice();
    while (t.runAgain && !t.done) t = m_connection->timeSlice();
    EXPECT_TRUE(t.done);
    EXPECT_EQ(m_connection->lastError(), "Connection idle for too long");
}

// The listener's retry pause: a socket that cannot be reopened is tried
// again only after the pause, and the runner is asked to wait meanwhile.
TEST(ListenerRetryTest, ReopenFailureWaitsForThePause) {
    int port = 0;
    // Holding the port open makes the listener's own attempt to open it fail.
    socketTest::scopedFd holder(socketTest::listenLoopback(port));
    ASSERT_GE(holder.get(), 0);
    httpServerLimits limits;
    limits.retryPauseMs = 100;
    httpServer_ListenerMachine listener(socketOps::endpoint("127.0.0.1", port), std::vector<std::string>(),
                                        std::vector<std::string>(), limits);
    // Entering the error state directly makes the first step a reopen attempt.
    listener.setState(&httpServer_SocketListener::errorState);
    // Taken before the step, so the pause can't end earlier than this time plus 100, however slow
    // the step is.
    const std::int64_t before = steadyMilliseconds();
    trigger t = listener.timeSlice();
    EXPECT_FALSE(t.runAgain);
    EXPECT_FALSE(t.done);
    EXPECT_GE(t.wakeAt, before + 100);
    EXPECT_EQ(listener.state(), &httpServer_SocketListener::errorState);

    holder.reset(); // the port is free, but the pause is not over
    trigger again = listener.timeSlice();
    EXPECT_FALSE(again.runAgain);
    // A step during the pause must leave the wake time alone. If each one restarted the pause, a
    // runner stepping often enough would put off the retry for good.
    EXPECT_EQ(again.wakeAt, t.wakeAt);
    EXPECT_EQ(listener.state(), &httpServer_SocketListener::errorState);

    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(t.wakeAt)));
    again = listener.timeSlice();
    // The retry succeeded, so the listener has work at once and goes on to accepting, on the same
    // port it was given.
    EXPECT_TRUE(again.runAgain);
    EXPECT_EQ(listener.state(), &httpServer_SocketListener::acceptWaitState);
    socketOps::endpoint local;
    listener.localAddress(local);
    EXPECT_EQ(local.m_port, port);

    // a stop moves it on at once, also while it pauses
    listener.setState(&httpServer_SocketListener::errorState);
    listener.abort();
    // The state changes inside abort() itself, without a step and without waiting for a wake time.
    EXPECT_EQ(listener.state(), &httpServer_SocketListener::abortState);
}

TEST(ListenerStopTest, EveryStateMovesToAbortOnAStopAndFinishesWithoutConnections) {
    static const httpServer_ListenerMachine::state_t states[] = {
        &httpServer_SocketListener::initialState, &httpServer_SocketListener::acceptWaitState,
        &httpServer_SocketListener::errorState};
    for (auto s : states) {
        httpServer_ListenerMachine listener(socketOps::endpoint("127.0.0.1", 0), std::vector<std::string>(),
                                            std::vector<std::string>());
        listener.setState(s);
        trigger t = listener.abort();
        // The stop asks to be run again at once, so that a runner doesn't leave the listener
        // waiting on its sockets. With no connections to wait for, that one step finishes it.
        EXPECT_TRUE(t.runAgain);
        EXPECT_EQ(listener.state(), &httpServer_SocketListener::abortState);
        EXPECT_TRUE(listener.timeSlice().done);
    }
}

TEST(AddressPatternTest, Patterns) {
    // Parts are compared as text, so 010 does not match 10. Empty parts are skipped, which leaves
    // "1..2.3.4" with the four parts 1, 2, 3 and 4.
    static const struct {
        const char* address;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"192.168.1.20", "192.168.*.*", true}, {"192.168.1.20", "192.168.1.21", false},
        {"010.0.0.1", "10.0.0.1", false},      {"1..2.3.4", "1.2.3.4", true},
        {"127.0.0.1", "*.*.*.*", true},
    };
    for (const auto& c : cases) EXPECT_EQ(addressMatchesPattern(c.address, c.pattern), c.matches) << c.pattern;
    try {
        addressMatchesPattern("1.2.3.4", "192.168.1");
        // Reached only if nothing was thrown; FAIL() records the failure and leaves the test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad address format in white or black list.");
    }
    try {
        // Three parts are refused even against a pattern of wildcards. The two messages tell
        // whether the list entry or the tested address was malformed.
        addressMatchesPattern("1.2.3", "*.*.*.*");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad address format being tested against white or black list.");
    }
}

} // namespace
