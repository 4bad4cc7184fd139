// The HTTP/1.1 client against the admin HTTP server on 127.0.0.1: kept-alive
// connections, counted and chunked bodies with trailers, malformed replies,
// time-outs and retries with their status callbacks, "User abort", and the
// blocking calls. The server's replies are written byte for byte by an
// answering thread, as the application answers queued requests.

#include "support/web/httpClientRunner.h"
#include "support/web/httpServer.h"

#include "support/httpTestClient.h"
#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the server saw of one request.
struct seenRequest {
    std::string uri;
    // The client's end gets a port for each TCP connection, so two requests in a row with the same
    // port came over one connection.
    int peerPort;
    // The tests look names up in lower case, although the client sends "Accept" and "Host", since
    // that is how the server hands them over.
    std::map<std::string, std::string> headers;
};

// The admin server with one listener whose every path is queued; the
// answering thread replies with the raw text given for the path and leaves
// other paths unanswered.
class scriptedServer {
public:
    explicit scriptedServer(const std::map<std::string, std::string>& replies)
        : m_replies(replies), m_runner(new httpServer_Runner()) {
        // Port 0 lets the system choose a free port, and localAddress reads back which one it was.
        m_listener = m_runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        m_listener->setDefaultQueued(1);
        socketOps::endpoint local;
        m_listener->localAddress(local);
        m_port = local.m_port;
        // Started last, because run() uses the listener from its first step.
        m_thread = std::thread([this] { run(); });
    }
    ~scriptedServer() {
        // The order matters: the flag is set before the event, so the woken thread sees it and
        // leaves its loop. The listener is let go after the join, because run() still uses it
        // until then, and the runner goes last.
        m_stop = true;
        m_listener->requestEvent().set();
        m_thread.join();
        m_listener = httpServer_ListenerPtr();
        m_runner.reset();
    }
    int port() const { return m_port; }
    std::vector<seenRequest> seen() {
        // The answering thread adds to m_seen while the test thread copies it.
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }

private:
    void run() {
        while (!m_stop) {
            m_listener->requestEvent().wait();
            // One wake-up may stand for several requests, so the queue is emptied before the next
            // wait.
            while (refPtr<httpServer_RequestEntry> e = m_listener->popRequest()) {
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    // Recorded before the reply is looked up, so requests that stay unanswered
                    // appear in seen() too.
                    m_seen.push_back({e->uri(), e->peerPort(), e->headers()});
                }
                const auto reply = m_replies.find(e->path());
                if (reply == m_replies.end()) continue; // held: never answered
                // The text is the whole reply, status line and headers included, which is how the
                // table can send malformed ones.
                e->responseText() = reply->second;
                e->sendResponse();
            }
        }
    }

    const std::map<std::string, std::string> m_replies;
    std::unique_ptr<httpServer_Runner> m_runner;
    httpServer_ListenerPtr m_listener;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<seenRequest> m_seen;
    std::thread m_thread;
};

// The first chunk size carries an extension, which must be skipped. Sizes are hexadecimal: 1a is
// 26, the length of the alphabet. After the last chunk come two trailers, one with blanks to trim
// and one that repeats a header from the head with another value.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n"
                             "5;name=value\r\nhello\r\n1a\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n0\r\n"
                             "X-Trailer:  late \r\nX-Head: 2\r\n\r\n";

// Some rows promise more than they send: "/cut" announces 10 bytes and has 3, and "/cutchunk"
// announces a chunk of hexadecimal a, also 10, and has 3. "/longer" does the opposite, with 8
// bytes for a length of 5.
const std::map<std::string, std::string> kReplies = {
    {"/counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    {"/empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
    {"/chunked", kChunked},
    {"/Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    {"/headers", "HTTP/1.0 404 Not Found Here\r\n  Spaced  :  value  \r\nX-Case: a\r\nx-case: b\r\nX-Case: c\r\n"
                 "Content-Length: 2\r\n\r\nno"},
    {"/longer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello..."},
    {"/close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
    {"/Close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok"},
    {"/untilclose", "HTTP/1.1 200 OK\r\n\r\nto the end"},
    {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
    {"/cutchunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc"},
    {"/cuthead", "HTTP/1.1 200 OK\r\nContent-Len"},
    {"/cutstatus", "HTTP/1.1 200"},
    {"/onespace", "HTTP/1.1 200\r\n\r\n"},
    {"/nocolon", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"},
    {"/gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
    {"/negative", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n"},
    {"/a b", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n+"},
    {"/a%20b", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n%"},
    {"/badtrailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbroken\r\n\r\n"},
};

httpClient_RequestPtr request(int port, const std::string& path) {
    return httpClient_RequestPtr(new httpClient_Request("127.0.0.1", port, path));
}

// The failure text of a blocking call, or "(completed)".
std::string failureOf(const httpClient_RequestPtr& r, const httpClient_ConnectionPtr& c) {
    httpClient_ResponsePtr response;
    try {
        // Blocks until the request has ended and reports a failure as std::runtime_error. The text
        // returned for a completed request differs from the failures the tests expect, so an
        // unwanted success shows as a mismatch.
        execute(r, c, response);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(completed)";
}

class HttpClientTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, so the client runner goes first,
    // while the server is still there.
    HttpClientTest() : m_server(kReplies), m_runner() {}
    httpClient_ConnectionPtr connection() {
        return m_runner.createConnection(httpClient_Address("127.0.0.1", m_server.port()));
    }
    scriptedServer m_server;
    httpClient_Runner m_runner;
};

TEST_F(HttpClientTest, KeptAliveConnectionIsReused) {
    // The nine requests share this connection object. What varies is whether the socket below it
    // is kept or made anew.
    httpClient_ConnectionPtr c = connection();
    struct reuseCase {
        const char* path;
        // Compares a row with the one before it, so the effect of "/close" shows in the row that
        // follows. The value in the first row is not checked.
        bool sameConnectionAsBefore;
    };
    static const reuseCase cases[] = {
        {"/counted", false}, {"/chunked", true}, {"/empty", true}, {"/close", true},
        // "Connection: close" re-created the socket; "Close" does not
        {"/counted", false}, {"/Close", true},   {"/counted", true},
        // a body that ends at the close re-creates it too
        {"/untilclose", true}, {"/counted", false},
    };
    for (const reuseCase& k : cases) {
        SCOPED_TRACE(k.path);
        httpClient_RequestPtr r = request(m_server.port(), k.path);
        // The reply has neither a length nor chunks, so its end is the closing of the connection.
        // This header makes the server close after it has answered; otherwise the client would see
        // no end.
        if (std::string(k.path) == "/untilclose") r->m_headers["Connection"] = "close";
        httpClient_ResponsePtr response;
        execute(r, c, response);
        ASSERT_NE(nullptr, response.get());
    }
    const std::vector<seenRequest> seen = m_server.seen();
    // Stops the test before the index below could run past the table, and also shows that no
    // request was sent twice by a retry.
    ASSERT_EQ(sizeof cases / sizeof cases[0], seen.size());
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(cases[i].sameConnectionAsBefore, seen[i].peerPort == seen[i - 1].peerPort) << cases[i].path;
    // What the client sends with every request.
    EXPECT_EQ("*/*", seen[0].headers.at("accept"));
    EXPECT_EQ("127.0.0.1", seen[0].headers.at("host"));
    // The client sends a length even for a GET without a body.
    EXPECT_EQ("0", seen[0].headers.at("content-length"));
}

TEST_F(HttpClientTest, CountedAndChunkedBodies) {
    httpClient_ConnectionPtr c = connection();
    struct bodyCase {
        const char* path;
        const char* version;
        int status;
        const char* text;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    // Header names keep their case, so "X-Case" and "x-case" are two entries, and a repeated name
    // keeps its last value: a, then c, gives c. Blanks around names and values are trimmed.
    // Trailers land in the same map, which is why "X-Head" ends as 2. "Chunked" is decoded like
    // "chunked" but stored as it was sent.
    const bodyCase cases[] = {
        {"/counted", "HTTP/1.1", 200, "OK", "hello", {{"Content-Length", "5"}}},
        {"/empty", "HTTP/1.1", 204, "No Content", "", {{"Content-Length", "0"}}},
        {"/chunked", "HTTP/1.1", 200, "OK", "helloABCDEFGHIJKLMNOPQRSTUVWXYZ",
         {{"Transfer-Encoding", "chunked"}, {"X-Head", "2"}, {"X-Trailer", "late"}}},
        {"/Chunked", "HTTP/1.1", 200, "OK", "abc", {{"Transfer-Encoding", "Chunked"}}},
        {"/headers", "HTTP/1.0", 404, "Not Found Here", "no",
         {{"Spaced", "value"}, {"X-Case", "c"}, {"x-case", "b"}, {"Content-Length", "2"}}},
        // more than the length in one receive: all of it
        {"/longer", "HTTP/1.1", 200, "OK", "hello...", {{"Content-Length", "5"}}},
    };
    for (const bodyCase& k : cases) {
        SCOPED_TRACE(k.path);
        std::string version, body;
        int status = 0;
        std::map<std::string, std::string> headers;
        execute(request(m_server.port(), k.path), c, version, status, headers, body);
        EXPECT_EQ(k.version, version);
        EXPECT_EQ(k.status, status);
        EXPECT_EQ(k.body, body);
        EXPECT_EQ(k.headers, headers);
        httpClient_ResponsePtr response;
        // Asked again because the overload above does not hand back the status text. Both requests
        // use the same connection, so bytes left over from the first reply would spoil the second.
        execute(request(m_server.port(), k.path), c, response);
        EXPECT_EQ(k.text, response->m_text);
    }
}

TEST_F(HttpClientTest, MalformedAndCutReplies) {
    struct failCase {
        const char* path;
        bool closeAfter; // the request asks the server to close after its reply
        const char* failure;
    };
    // "/onespace" has no space after the status code, "/nocolon" and "/badtrailer" have a line
    // without a colon, and "/negative" gives a chunk size of -1, which read as an unsigned number
    // would be huge.
    static const failCase cases[] = {
        {"/onespace", false, "Badly formed server response"},
        {"/nocolon", false, "Badly formed server response"},
        {"/gzip", false, "Unsupported transfer encoding (gzip)"},
        {"/negative", false, "Badly formed server response"},
        {"/badtrailer", false, "Badly formed server response"},
        // the peer closes before the response is whole
        {"/cut", true, "Premature end of stream"},
        {"/cutchunk", true, "Premature end of stream"},
        {"/cuthead", true, "Premature end of stream"},
        {"/cutstatus", true, "Premature end of stream"},
    };
    for (const failCase& k : cases) {
        SCOPED_TRACE(k.path);
        httpClient_ConnectionPtr c = connection();
        httpClient_RequestPtr r = request(m_server.port(), k.path);
        // Without the close the client would wait for the missing bytes until its time-out, and
        // the failure would have a different text.
        if (k.closeAfter) r->m_headers["Connection"] = "close";
        EXPECT_EQ(k.failure, failureOf(r, c));
        // the connection goes on with the next request
        std::string body;
        // The bad reply must not leave the connection in a state that breaks the next request.
        execute(request(m_server.port(), "/counted"), c, body);
        EXPECT_EQ("hello", body);
        m_runner.removeConnection(c);
    }
    // A body that ends at the close is whole, whatever it holds.
    httpClient_RequestPtr r = request(m_server.port(), "/untilclose");
    // Again the server closes, but here no length was announced, so the close counts as the end
    // and not as a cut.
    r->m_headers["Connection"] = "close";
    std::string body;
    execute(r, m_runner, body);
    EXPECT_EQ("to the end", body);
}

// The callbacks of one queued request, recorded for the test thread.
struct recorder {
    // Guards the fields below, which the callbacks write while the test thread waits. The
    // callbacks are static and get the recorder as a void pointer, because queueRequest takes
    // plain functions and one context pointer for them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> statuses;
    std::string failure, completion;
    // What the predicate answers. With false the request ends in "User abort" before a connection
    // is tried.
    bool carryOn = true;
    bool ended = false;

    static void onStatus(refPtr<httpClient_Request>, const std::string& text, void* self) {
        recorder& r = *static_cast<recorder*>(self);
        std::lock_guard<std::mutex> g(r.lock);
        r.statuses.push_back(text);
    }
    static void onFailure(refPtr<httpClient_Request>, const std::string& text, void* self) {
        recorder& r = *static_cast<recorder*>(self);
        std::lock_guard<std::mutex> g(r.lock);
        // The text is stored before ended is set, both under the lock, so a waiter that sees ended
        // finds the text as well.
        r.failure = text;
        r.ended = true;
        r.changed.notify_all();
    }
    static void onComplete(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e, void* self) {
        recorder& r = *static_cast<recorder*>(self);
        std::lock_guard<std::mutex> g(r.lock);
        r.completion = e->m_body;
        r.ended = true;
        r.changed.notify_all();
    }
    static bool predicate(refPtr<httpClient_Request>, void* self) {
        recorder& r = *static_cast<recorder*>(self);
        std::lock_guard<std::mutex> g(r.lock);
        return r.carryOn;
    }
    bool waitEnd() {
        std::unique_lock<std::mutex> g(lock);
        // Checking ended also covers a callback that came before the wait began, and wake-ups
        // without cause. The 30 seconds turn a callback that does not come into a failed test, not
        // a hang.
        return changed.wait_for(g, std::chrono::seconds(30), [this] { return ended; });
    }
};

TEST_F(HttpClientTest, TimeOutsAndRetriesWithStatusCallbacks) {
    // The status texts of one attempt that is sent but gets no answer.
    const std::vector<std::string> exchange = {"Connecting", "Sending request", "Reading response status"};
    struct retryCase {
        const char* name;
        int port; // 0: the scripted server
        const char* path;
        int maxAttempts;
        int timeoutMs;
        bool carryOn;
        std::vector<std::string> statuses;
        const char* failure;
    };
    // A connection to this port is expected to be refused, since the test has nothing listening
    // there.
    const int refusing = httpTest::freePort();
    // An attempt that fails reports its reason as a status text when another attempt follows; the
    // reason of the last attempt goes to the failure callback. With three attempts, "refused"
    // therefore shows "Connecting" three times but "Connection refused" twice among the statuses.
    // A maximum of 0 attempts still makes one.
    const retryCase cases[] = {
        {"no answer", 0, "/held", 2, 300, true,
         {"Connecting", "Sending request", "Reading response status", "Timeout", "Connecting", "Sending request",
          "Reading response status"},
         "Timeout"},
        {"refused", refusing, "/", 3, 30000, true,
         {"Connecting", "Connection refused", "Connecting", "Connection refused", "Connecting"},
         "Connection refused"},
        {"user abort", 0, "/counted", 2, 30000, false, {"User abort"}, "User abort"},
        {"one attempt", 0, "/held", 0, 200, true, exchange, "Timeout"},
        {"answered", 0, "/counted", 3, 30000, true,
         {"Connecting", "Sending request", "Reading response status", "Reading response headers",
          "Reading response body (identity encoding)"},
         ""},
    };
    for (const retryCase& k : cases) {
        SCOPED_TRACE(k.name);
        const int port = k.port ? k.port : m_server.port();
        httpClient_ConnectionPtr c = m_runner.createConnection(httpClient_Address("127.0.0.1", port));
        httpClient_RequestPtr r = request(port, k.path);
        r->m_maxAttempts = k.maxAttempts;
        r->m_timeoutMs = k.timeoutMs;
        recorder rec;
        rec.carryOn = k.carryOn;
        c->queueRequest(r, recorder::onComplete, recorder::onFailure, recorder::onStatus, recorder::predicate, &rec);
        ASSERT_TRUE(rec.waitEnd());
        m_runner.removeConnection(c);
        // The fields are read without the lock here, because waitEnd has already taken it after
        // the ending callback wrote its result.
        EXPECT_EQ(k.statuses, rec.statuses);
        EXPECT_EQ(k.failure, rec.failure);
        // A row with an empty failure is the one that must deliver the body; in the others the
        // completion callback must not have run.
        EXPECT_EQ(k.failure[0] ? "" : "hello", rec.completion);
    }
}

// A connect that the listener never takes up: its backlog is full.
TEST(HttpClientConnectTest, ConnectTimeout) {
    int port = 0;
    socketTest::scopedFd listener(socketTest::bindLoopback(port));
    // With a backlog of 0 and no accept call, the queue holds very few connections.
    ASSERT_EQ(0, ::listen(listener.get(), 0));
    std::vector<std::unique_ptr<socketTest::scopedFd>> fillers;
    // The fillers use up the queue, after which the system lets a further connect wait instead of
    // accepting or refusing it. They are non-blocking so that those which cannot connect do not
    // hold up the loop, and they are kept in the vector because closing them could free places.
    for (int i = 0; i < 8; ++i) {
        fillers.emplace_back(new socketTest::scopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
        sockaddr_in sa = socketTest::loopback(port);
        (void)::connect(fillers.back()->get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    httpClient_Runner runner;
    httpClient_ConnectionPtr c = runner.createConnection(httpClient_Address("127.0.0.1", port));
    httpClient_RequestPtr r = request(port, "/");
    r->m_timeoutMs = 300;
    // The text differs from the plain "Timeout" of a server that takes the connection but does not
    // answer.
    EXPECT_EQ("Connect timeout", failureOf(r, c));
}

TEST_F(HttpClientTest, BlockingCallsAndRefusals) {
    int status = 0;
    std::string body;
    execute(request(m_server.port(), "/counted"), status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("hello", body);
    // Cleared so that the text checked next must come from the second call.
    body.clear();
    execute(request(m_server.port(), "/counted"), m_runner, body);
    EXPECT_EQ("hello", body);

    // The query of a URL goes out as it was given; the path is escaped once.
    httpGet("http://127.0.0.1:" + std::to_string(m_server.port()) + "/counted?song=a+b%26c&x=%41", status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("hello", body);
    // The path is unescaped from the URL and escaped again when it is sent. Escaping it without
    // the first step would give "/a%2520b".
    httpGet("http://127.0.0.1:" + std::to_string(m_server.port()) + "/a%20b", status, body);
    const std::vector<seenRequest> seen = m_server.seen();
    // Makes sure that the index two from the end exists.
    ASSERT_LE(2u, seen.size());
    EXPECT_EQ("/counted?song=a+b%26c&x=%41", seen[seen.size() - 2].uri);
    EXPECT_EQ("/a%20b", seen.back().uri);

    static const struct {
        const char* url;
        const char* failure;
    } urls[] = {{"ftp://127.0.0.1/", "Not an http url"}, {"http:///x", "Address is blank"},
                {"http://:80/x", "Address is blank"}, {"HTTP://127.0.0.1/", "Not an http url"}};
    for (const auto& u : urls) {
        try {
            httpGet(u.url, status, body);
            ADD_FAILURE() << u.url;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(u.failure, e.what()) << u.url;
        }
    }

    // A request for another host or port is refused and nothing is queued.
    httpClient_ConnectionPtr c = connection();
    try {
        c->queueRequest(request(m_server.port() + 1, "/counted"));
        ADD_FAILURE() << "port mismatch queued";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>) - IP "
                  "port in request does not match connection object",
                  std::string(e.what()));
    }
    try {
        // Refused even though localhost leads to the same address: the host in the request has to
        // match the one the connection was created with.
        c->queueRequest(httpClient_RequestPtr(new httpClient_Request("localhost", m_server.port(), "/")), nullptr,
                        nullptr, nullptr, nullptr);
        ADD_FAILURE() << "host mismatch queued";
    } catch (const std::runtime_error& e) {
        // The message begins with the signature of the called method, as in the case above, so
        // just its end is looked for.
        EXPECT_NE(std::string::npos, std::string(e.what()).find(" - IP host in request does not match connection"));
    }
    m_runner.removeConnection(c);
    try {
        // The second removal finds no such connection. It throws std::logic_error, which a handler
        // for std::runtime_error would not catch.
        m_runner.removeConnection(c);
        ADD_FAILURE() << "removed twice";
    } catch (const std::logic_error& e) {
        EXPECT_EQ("void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, "
                  "trigger> >) Connection for 127.0.0.1:" +
                      std::to_string(m_server.port()) + " does not exist",
                  std::string(e.what()));
    }
}

// An idle kept-alive connection leaves the runner asleep: a runner that
// looked again every millisecond would switch context about a thousand
// times a second.
TEST_F(HttpClientTest, IdleConnectionsLetTheRunnerSleep) {
    httpClient_ConnectionPtr c = connection();
    std::string body;
    // One finished request leaves the connection open and idle, which is the state to be measured.
    execute(request(m_server.port(), "/counted"), c, body);
    ASSERT_EQ("hello", body);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::getrusage(RUSAGE_SELF, &after);
    // ru_nvcsw counts the voluntary context switches of the whole process, including the server's
    // threads. The bound of 100 leaves room for those but lies far below the thousand or so of a
    // loop that wakes each millisecond.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 100);
    // and it wakes for the next request
    execute(request(m_server.port(), "/chunked"), c, body);
    EXPECT_EQ("helloABCDEFGHIJKLMNOPQRSTUVWXYZ", body);
}

TEST(HttpClientTextTest, RequestTextAndClock) {
    // The blank in the path becomes %20, while the slashes stay. Without a port the request uses
    // 80, and the default port is not written into the text.
    httpClient_Request plain("example.org", "/a b/c");
    EXPECT_EQ("GET /a%20b/c HTTP/1.1\r\nAccept: */*\r\nHost: example.org\r\nContent-Length:0\r\n\r\n",
              buildRequestText(plain));
    httpClient_Request post("example.org", 8080, "POST", "/form");
    post.m_body = "a=1";
    post.m_headers["Content-Length"] = "99";
    // Headers go out in the byte order of their names, in which capitals come before small
    // letters, so this one follows "Host".
    post.m_headers["content-type"] = "text/plain";
    // The pairs are escaped when the text is built, so "1 2" becomes "1%202". The raw query is
    // joined on with "&" and sent as it stands, which keeps its "+".
    post.m_url.query = {{"x", "1 2"}};
    post.m_rawQuery = "y=a+b";
    EXPECT_EQ("POST /form?x=1%202&y=a+b HTTP/1.1\r\nAccept: */*\r\nContent-Length: 99\r\nHost: example.org\r\n"
              "content-type: text/plain\r\nContent-Length:3\r\n\r\na=1",
              buildRequestText(post));
    EXPECT_EQ(8080, post.port());
    EXPECT_EQ(80, plain.port());

    // The start lies 100 seconds ahead. A plain unsigned subtraction would wrap round to a huge
    // elapsed time and report a time-out at once.
    std::uint32_t start = msNow() + 100000; // a clock that went back
    EXPECT_FALSE(timedOut(start, 1000));
    // timedOut has moved the start back to the present, so the full time runs from now and not
    // from a moment still to come.
    EXPECT_LE(start, msNow());
    std::uint32_t old = msNow() - 5000;
    EXPECT_TRUE(timedOut(old, 1000));
    // A limit of 0 means no time-out, however long ago the start was.
    EXPECT_FALSE(timedOut(old, 0));

    EXPECT_EQ("10.1.2.3", httpClient_Address("10.1.2.3", 1).m_dottedAddress);
    // A name is resolved when the address object is made; a dotted address stays as given.
    EXPECT_EQ("127.0.0.1", httpClient_Address("localhost", 1).m_dottedAddress);
}

} // namespace

namespace {

// A server that answers every connection with a head and then writes body
// bytes until the client goes away: a response that never ends.
class endlessServer {
public:
    // chunk: the bytes written over and over after the head.
    endlessServer(const std::string& head, const std::string& chunk) : m_head(head), m_chunk(chunk) {
        // The socket is already listening before the thread starts, so a client can connect as
        // soon as the constructor has returned. The call also fills in m_port.
        m_listener.reset(socketTest::listenLoopback(m_port));
        m_thread = std::thread([this] { run(); });
    }
    ~endlessServer() {
        ::shutdown(m_listener.get(), SHUT_RDWR);
        // The shutdown above makes a waiting accept fail, which ends run(). The descriptor is
        // closed after this join, when the members are destroyed. A connection still being written
        // to would delay the join until its client goes away.
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void run() {
        for (;;) {
            // Connections are served one after another, and each is closed at the end of its
            // round.
            socketTest::scopedFd c(::accept(m_listener.get(), nullptr, nullptr));
            if (c.get() < 0) return;
            std::string request;
            char b[1024];
            // The head of the request may arrive in pieces, so the blank line that ends it is
            // looked for in all the bytes received so far.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c.get(), b, sizeof b, 0);
                if (n <= 0) break;
                request.append(b, static_cast<std::size_t>(n));
            }
            // With MSG_NOSIGNAL a write to a client that has gone returns an error instead of
            // raising SIGPIPE, which would end the test program.
            if (::send(c.get(), m_head.data(), m_head.size(), MSG_NOSIGNAL) < 0) continue;
            // Sending an empty chunk returns 0 and ends the loop at once. A server built with an
            // empty chunk therefore sends its head and closes, which the last part of the limit
            // test uses for a finite reply.
            while (::send(c.get(), m_chunk.data(), m_chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        }
    }

    const std::string m_head, m_chunk;
    int m_port = 0;
    socketTest::scopedFd m_listener;
    std::thread m_thread;
};

// Chunk sizes are written in hexadecimal without a prefix: 32768 becomes "8000".
std::string hexSize(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

} // namespace

// The client holds a response whole: one that would grow past 16 MiB fails
// with a text that says so, however it is framed, and the runner goes on.
TEST(HttpClientLimitTest, ResponsesPastSixteenMiBFail) {
    const std::string block(32768, 'x');
    struct endlessCase {
        const char* name;
        std::string head;
        std::string chunk;
    };
    // 16 MiB is 16777216 bytes. The length 17000000 lies beyond that, and the chunk size 1000001
    // is hexadecimal for 16777217, one byte too many. The row without a length and the one with
    // endless chunks announce no total, so their limit has to be found while receiving. The last
    // row does not get past its headers, so the limit must hold for the head too.
    const endlessCase cases[] = {
        {"without a length", "HTTP/1.1 200 OK\r\n\r\n", block},
        {"a length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\n", block},
        {"a length of 10^18", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", block},
        {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         hexSize(block.size()) + "\r\n" + block + "\r\n"},
        {"one chunk past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", block},
        {"an endless header", "HTTP/1.1 200 OK\r\n", "X-Filler: " + block + "\r\n"},
    };
    // One runner serves all the cases, which shows that a refused response does not stop it.
    httpClient_Runner runner;
    for (const endlessCase& k : cases) {
        SCOPED_TRACE(k.name);
        endlessServer server(k.head, k.chunk);
        httpClient_ConnectionPtr c = runner.createConnection(httpClient_Address("127.0.0.1", server.port()));
        httpClient_RequestPtr r = request(server.port(), "/");
        r->m_timeoutMs = 20000;  // a client without the limit would time out here, holding gigabytes
        EXPECT_EQ(httpClient_tooLargeText, failureOf(r, c));
        // Done before the server leaves its scope, because the server's thread writes until the
        // client's end is gone.
        runner.removeConnection(c);
    }
    EXPECT_STREQ("Response larger than 16 MiB", httpClient_tooLargeText);

    // A body just under the limit is still taken whole.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    // The 200 bytes leave room for the head, which is some 60 bytes long, so the response stays
    // under the limit even with the head counted.
    const std::size_t length = httpClient_maxResponseBytes - 200;
    // The whole reply is passed as the head, and the empty chunk lets the server close after it.
    endlessServer server(head + std::to_string(length) + "\r\n\r\n" + std::string(length, 'b'), "");
    std::string body;
    httpClient_RequestPtr r = request(server.port(), "/");
    r->m_headers["Connection"] = "close";
    execute(r, runner, body);
    // Comparing the lengths keeps a failure message from printing millions of characters.
    EXPECT_EQ(length, body.size());
}
