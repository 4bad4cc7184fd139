/*
 * Exercises the socketOps functions on real loopback sockets, from creation, binding and
 * connecting to sending, waiting and name lookup. Many operations come in two forms: one reports
 * failure through its return value, the other, ending in THROW, raises a std::runtime_error whose
 * text errorOf captures for an exact comparison. Tests of a nonblocking connect pass through
 * finishConnect, which repeats connectResult until the outcome is settled, and closedPort supplies
 * a port that refuses. Where a test needs a dead descriptor, it closes the socket by hand and goes
 * on using the bare number.
 */
#include "support/socketOps.h"

#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using socketTest::scopedFd;

namespace {

// Turns a thrown error into a string that can be compared. A call that returns normally yields
// "(no error)", so a missing exception shows up as a plain text mismatch. Exceptions of other
// types are not caught here and fail the test by themselves.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Polls connectResult until it stops answering "still connecting"; a loaded
// machine gets ten seconds.
int finishConnect(int fd, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc = 1;
    // connectResult answers 1 while connecting, 0 for failure with the reason in text, and 2 once
    // connected. It is asked before the clock is read, so it runs at least once. If time runs out
    // the 1 is returned, which matches neither outcome the tests expect.
    while ((rc = socketOps::connectResult(fd, text)) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rc;
}

// A port nothing listens on: a socket bound to it but not listening keeps
// any other test from taking it, and the system refuses connections to it.
struct closedPort {
    scopedFd m_holder;
    int m_port = 0;
    // Binding in the constructor body matters: both members are initialised by then, so the port
    // number that bindLoopback stores is not overwritten by the 0 above. The holder keeps the port
    // reserved for as long as this object lives.
    closedPort() { m_holder.reset(socketTest::bindLoopback(m_port)); }
};

} // namespace

TEST(socketOpsErrors, errorStringGivesTheSystemText) {
    static const struct {
        int error;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, "Connection refused"},
        {EADDRINUSE, "Address already in use"},
        {EAGAIN, "Resource temporarily unavailable"},
        {EBADF, "Bad file descriptor"},
    };
    for (const auto& c : cases) EXPECT_EQ(socketOps::errorString(c.error), c.text) << c.error;
    // a number without a text of its own gets the system's generic one
    EXPECT_EQ(socketOps::errorString(99999), std::strerror(99999));

    // errno is set by hand and read twice, so neither lastError() nor a passing check in between
    // may disturb it before lastErrorText() runs.
    errno = ECONNRESET;
    EXPECT_EQ(socketOps::lastError(), ECONNRESET);
    EXPECT_EQ(socketOps::lastErrorText(), "Connection reset by peer");
}

TEST(socketOpsEndpoint, printsAsAddressColonPort) {
    static const struct {
        const char* address;
        int port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 8000, "127.0.0.1:8000"},
        {"", 0, ":0"},
        {"10.1.2.3", 65535, "10.1.2.3:65535"},
    };
    // Both ways of printing must give the same text. The empty endpoint still prints its colon and
    // port, as ":0".
    for (const auto& c : cases) {
        const socketOps::endpoint e(c.address, c.port);
        EXPECT_EQ(socketOps::endpointToString(e), c.text);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), c.text);
    }
    // Equality takes both parts into account: each of the two unequal pairs differs in just one,
    // first the port and then the address.
    EXPECT_EQ(socketOps::endpoint("1.2.3.4", 5), socketOps::endpoint("1.2.3.4", 5));
    EXPECT_NE(socketOps::endpoint("1.2.3.4", 5), socketOps::endpoint("1.2.3.4", 6));
    EXPECT_NE(socketOps::endpoint("1.2.3.4", 5), socketOps::endpoint("1.2.3.5", 5));
}

TEST(socketOpsLife, createFailsWithTheSentenceWhenOutOfDescriptors) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    std::exception_ptr failure;
    int plain = 0;
    {
        rlimit low = saved;
        // Only the soft limit is lowered. The hard limit stays as saved, so an ordinary user may
        // raise the soft one again afterwards. A limit of 64 also keeps the filling loop short.
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        scopedFd base(::open("/dev/null", O_RDONLY));
        ASSERT_GE(base.get(), 0);
        // dup() takes the lowest free number each time and fails once every number below the limit
        // is in use. From then on a new socket fails with "Too many open files".
        for (int fd; (fd = ::dup(base.get())) >= 0;) filler.push_back(fd);
        plain = socketOps::createTCPSocket();
        // only look at the exception once descriptors are free again: the
        // sanitizers need one to inspect it
        try {
            socketOps::createTCPSocketTHROW();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The limit holds for the whole process, so the descriptors are freed and the limit restored
    // before the results are checked. A failed ASSERT leaves the test at once and would otherwise
    // pass the shortage on to the tests after it.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(plain, socketOps::INVALID_SOCKET);
    ASSERT_TRUE(failure);
    // Rethrowing the stored exception inside errorOf lets it be compared like any other, long
    // after the call that raised it.
    EXPECT_EQ(errorOf([&] { std::rethrow_exception(failure); }),
              "socketOps::createTCPSocketTHROW() - Could not create socket because Too many open files");
}

TEST(socketOpsLife, setNonblockSwitchesTheFlagBothWays) {
    scopedFd s(socketOps::createTCPSocketTHROW());
    EXPECT_EQ(socketOps::setNonblock(s.get(), true), 0);
    EXPECT_TRUE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(socketOps::setNonblockTHROW(s.get(), false), 0);
    EXPECT_FALSE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);

    const int closed = s.release();
    ::close(closed);
    EXPECT_EQ(socketOps::setNonblock(closed, true), socketOps::SOCKET_ERROR);
    // The sentence speaks of getting the flags because they are read before they are changed, so a
    // closed descriptor already fails at that first step.
    EXPECT_EQ(errorOf([&] { socketOps::setNonblockTHROW(closed, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because Bad file descriptor");
}

TEST(socketOpsLife, closeShutsTheConnectionDownEvenWhileADuplicateIsOpen) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    // a copy of the descriptor (a forked child, say) must not keep the peer waiting
    scopedFd copy(::dup(client.get()));
    // While the copy refers to the same socket, a plain close() would send nothing to the peer,
    // and the blocking recv() below would hang. It returns 0 only because the connection is shut
    // down first.
    EXPECT_EQ(socketOps::close(client.release()), 0);
    char c;
    EXPECT_EQ(::recv(server.get(), &c, 1, 0), 0);
}

TEST(socketOpsLife, closeAndInvalidate) {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    // The number is kept separately because closeAndInvalidate overwrites the variable passed to
    // it, and the test still has to ask whether that descriptor is open.
    const int fd = s;
    EXPECT_EQ(socketOps::closeAndInvalidate(s), socketOps::INVALID_SOCKET);
    EXPECT_EQ(s, socketOps::INVALID_SOCKET);
    EXPECT_FALSE(socketTest::isOpen(fd));

    // already invalid: nothing is closed, nothing changes
    scopedFd other(::socket(AF_INET, SOCK_STREAM, 0));
    // The open socket above is a bystander: it would reveal a call that closed some real
    // descriptor when handed the invalid value.
    socketOps::tSOCKET none = socketOps::INVALID_SOCKET;
    EXPECT_EQ(socketOps::closeAndInvalidate(none), socketOps::INVALID_SOCKET);
    EXPECT_EQ(none, socketOps::INVALID_SOCKET);
    EXPECT_TRUE(socketTest::isOpen(other.get()));
}

TEST(socketOpsBind, emptyAddressIsAnyAndAGivenOneIsKept) {
    scopedFd any(socketOps::createTCPSocketTHROW());
    EXPECT_EQ(socketOps::bind(any.get(), 0, ""), 0);
    // The starting values cannot be real results, so the checks below prove that both outputs were
    // written. Port 0 in the bind lets the system choose, hence only "greater than 0" can be
    // expected.
    std::string address = "unset";
    int port = -1;
    ASSERT_EQ(socketOps::localAddressTHROW(any.get(), address, port), 0);
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_GT(port, 0);

    scopedFd lo(socketOps::createTCPSocketTHROW());
    EXPECT_EQ(socketOps::bindTHROW(lo.get(), socketOps::endpoint("127.0.0.1", 0)), 0);
    socketOps::endpoint local;
    ASSERT_EQ(socketOps::localAddress(lo.get(), local), 0);
    EXPECT_EQ(local.m_address, "127.0.0.1");
    EXPECT_GT(local.m_port, 0);
}

TEST(socketOpsBind, busyPortFailsWithTheSentence) {
    int port = 0;
    scopedFd listener(socketTest::listenLoopback(port));
    ASSERT_GE(listener.get(), 0);
    const std::string expected =
        "Could not bind to 127.0.0.1:" + std::to_string(port) + " because Address already in use";

    scopedFd s(socketOps::createTCPSocketTHROW());
    // One socket serves all three attempts, because a bind refused for a busy port leaves it
    // unbound. Had an attempt bound it, the next would fail with "Invalid argument" and not with
    // the expected sentence.
    EXPECT_EQ(socketOps::bind(s.get(), port, "127.0.0.1"), socketOps::SOCKET_ERROR);
    EXPECT_EQ(socketOps::lastError(), EADDRINUSE);
    EXPECT_EQ(errorOf([&] { socketOps::bindTHROW(s.get(), port, "127.0.0.1"); }), expected);
    EXPECT_EQ(errorOf([&] { socketOps::bindTHROW(s.get(), socketOps::endpoint("127.0.0.1", port)); }), expected);
}

TEST(socketOpsBind, unusableAddressOrPortIsRefusedNotBent) {
    // inet_addr would turn bad text into 255.255.255.255 and htons would wrap
    // the port onto another one; both must fail instead.
    static const struct {
        const char* address;
        int port;
    } cases[] = {
        {"not.an.address", 0},
        {"1.2.3.4.5", 0},
        {"127.0.0.1", 65536 + 80},
        {"127.0.0.1", -1},
    };
    // Cut to 16 bits, 65536 + 80 would become port 80 and -1 would become 65535, both of them
    // valid ports. The error text must also show the number as the caller gave it, 65616 or -1.
    for (const auto& c : cases) {
        scopedFd s(socketOps::createTCPSocketTHROW());
        EXPECT_EQ(socketOps::bind(s.get(), c.port, c.address), socketOps::SOCKET_ERROR) << c.address;
        EXPECT_EQ(errorOf([&] { socketOps::bindTHROW(s.get(), c.port, c.address); }),
                  "Could not bind to " + std::string(c.address) + ":" + std::to_string(c.port) +
                      " because Invalid argument");
        // connect has to apply the same checks as bind. EINVAL shows that the call was turned down
        // for its arguments, not that some other host or port was tried and refused.
        EXPECT_EQ(socketOps::connect(s.get(), c.address, c.port), socketOps::SOCKET_ERROR);
        EXPECT_EQ(socketOps::lastError(), EINVAL);
    }
}

TEST(socketOpsListen, failureSentence) {
    const int fd = socketOps::createTCPSocketTHROW();
    ::close(fd);
    EXPECT_EQ(errorOf([&] { socketOps::listenTHROW(fd, 4); }),
              "Could not call listen() on socket because Bad file descriptor");
}

TEST(socketOpsAccept, acceptsAndNamesThePeer) {
    scopedFd listener(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(listener.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(listener.get(), 4);
    // The listener was bound to port 0, so its real number has to be asked for before the client
    // can connect.
    int port = socketTest::boundPort(listener.get());

    scopedFd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa = socketTest::loopback(port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    socketOps::endpoint peer;
    // The raw connect above has already finished, so a connection is waiting in the backlog and
    // this accept returns without blocking.
    scopedFd accepted(socketOps::acceptTHROW(listener.get(), peer, false));
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(peer.m_address, "127.0.0.1");
    // The peer as the server sees it is the client's own local end. Comparing it with the port the
    // client socket reports catches a mix-up of the two ends or of the byte order.
    EXPECT_EQ(peer.m_port, socketTest::boundPort(client.get()));

    std::string address;
    int peerPort = 0;
    ASSERT_EQ(socketOps::peerAddressTHROW(accepted.get(), address, peerPort), 0);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(peerPort, peer.m_port);
}

TEST(socketOpsAccept, nothingPendingAndOtherFailures) {
    scopedFd listener(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(listener.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(listener.get(), 4);
    // Without this the accept calls below would block for good, since no client ever connects.
    socketOps::setNonblockTHROW(listener.get(), true);
    scopedFd notListening(socketOps::createTCPSocketTHROW());

    // outputs must stay as they were on every failure
    std::string address = "keep";
    int port = 4321;

    EXPECT_EQ(socketOps::accept(listener.get(), address, port), socketOps::INVALID_SOCKET);
    EXPECT_EQ(socketOps::lastError(), EAGAIN);
    // With the last argument true, an empty backlog is a normal answer and gives INVALID_SOCKET
    // without an exception. The first row below makes the same call with false and expects a
    // throw.
    EXPECT_EQ(socketOps::acceptTHROW(listener.get(), address, port, true), socketOps::INVALID_SOCKET);

    // The last argument also decides the wording: with true a real failure gets the full sentence,
    // with false the system's text stands alone. A socket that was never put into listening makes
    // accept() fail with "Invalid argument".
    static const struct {
        bool listening;
        bool nonBlocking;
        const char* text;
    } throwing[] = {
        {true, false, "Resource temporarily unavailable"},
        {false, true, "Could not call accept() on socket because Invalid argument"},
        {false, false, "Invalid argument"},
    };
    for (const auto& c : throwing) {
        const int fd = c.listening ? listener.get() : notListening.get();
        EXPECT_EQ(errorOf([&] { socketOps::acceptTHROW(fd, address, port, c.nonBlocking); }), c.text);
    }
    EXPECT_EQ(address, "keep");
    EXPECT_EQ(port, 4321);
}

TEST(socketOpsConnect, nonBlockingConnectToClosedPortIsRefused) {
    closedPort closed;
    ASSERT_GT(closed.m_port, 0);
    scopedFd s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.get(), true);
    const int rc = socketOps::connect(s.get(), "127.0.0.1", closed.m_port);
    std::string text;
    // Only a connect still in progress may be followed up. The error is read straight after the
    // call, before anything else can change errno.
    if (rc == socketOps::SOCKET_ERROR && socketOps::lastError() == EINPROGRESS) {
        EXPECT_EQ(finishConnect(s.get(), text), 0);
        EXPECT_EQ(text, "Connection refused");
    } else {
        // a system may refuse loopback at once
        EXPECT_EQ(rc, socketOps::SOCKET_ERROR);
        EXPECT_EQ(socketOps::lastError(), ECONNREFUSED);
    }
}

TEST(socketOpsConnect, nonBlockingConnectToListenerCompletes) {
    int port = 0;
    scopedFd listener(socketTest::listenLoopback(port));
    scopedFd s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.get(), true);
    // The return value is left unchecked because the connect may finish at once or still be in
    // progress, and finishConnect covers both. Nobody needs to accept: the listener's backlog
    // completes the handshake.
    socketOps::connect(s.get(), socketOps::endpoint("127.0.0.1", port));
    std::string text;
    EXPECT_EQ(finishConnect(s.get(), text), 2) << text;
    socketOps::endpoint peer;
    ASSERT_EQ(socketOps::peerAddress(s.get(), peer), 0);
    EXPECT_EQ(peer, socketOps::endpoint("127.0.0.1", port));
}

TEST(socketOpsConnect, connectResultNeverCallsAnUnconnectedSocketConnected) {
    // a socket whose connect failed at once polls ready with no pending error
    scopedFd never(socketOps::createTCPSocketTHROW());
    std::string text;
    // Readiness and a pending error of zero look the same here as after a successful connect. The
    // answer 0 with this text shows that having a peer is what counts as connected.
    EXPECT_EQ(socketOps::connectResult(never.get(), text), 0);
    EXPECT_EQ(text, "Transport endpoint is not connected");

    const int fd = socketOps::createTCPSocketTHROW();
    ::close(fd);
    text.clear();
    EXPECT_EQ(socketOps::connectResult(fd, text), 0);
    EXPECT_EQ(text, "Bad file descriptor");
}

TEST(socketOpsConnect, blockingConnectThrowsTheSentence) {
    closedPort closed;
    scopedFd s(socketOps::createTCPSocketTHROW());
    const std::string expected =
        "Could not connect to 127.0.0.1:" + std::to_string(closed.m_port) + " because Connection refused";
    EXPECT_EQ(errorOf([&] { socketOps::connectTHROW(s.get(), "127.0.0.1", closed.m_port); }), expected);
    // The second overload gets a fresh socket, because the state of a socket after a failed
    // connect is not specified and portable code does not try again on it.
    scopedFd s2(socketOps::createTCPSocketTHROW());
    EXPECT_EQ(errorOf([&] { socketOps::connectTHROW(s2.get(), socketOps::endpoint("127.0.0.1", closed.m_port)); }),
              expected);
}

TEST(socketOpsAddresses, failuresClearOrKeepTheOutputs) {
    scopedFd unconnected(socketOps::createTCPSocketTHROW());
    std::string address = "old";
    int port = 99;
    // On failure peerAddress empties its outputs, turning "old" and 99 into "" and 0, and the
    // throwing form does so before the exception leaves it.
    EXPECT_EQ(socketOps::peerAddress(unconnected.get(), address, port), socketOps::SOCKET_ERROR);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    socketOps::endpoint peer("old", 99);
    EXPECT_EQ(errorOf([&] { socketOps::peerAddressTHROW(unconnected.get(), peer); }),
              "Transport endpoint is not connected");
    EXPECT_EQ(peer, socketOps::endpoint("", 0));

    const int closed = socketOps::createTCPSocketTHROW();
    ::close(closed);
    address = "old";
    port = 99;
    // localAddress behaves the other way round and leaves the outputs alone when it fails. A
    // caller that reuses its variables sees the difference, so each behaviour is pinned down by
    // itself.
    EXPECT_EQ(socketOps::localAddress(closed, address, port), socketOps::SOCKET_ERROR);
    EXPECT_EQ(address, "old");
    EXPECT_EQ(port, 99);
    socketOps::endpoint local("old", 99);
    EXPECT_EQ(errorOf([&] { socketOps::localAddressTHROW(closed, local); }), "Bad file descriptor");
    EXPECT_EQ(local, socketOps::endpoint("old", 99));
}

TEST(socketOpsResolve, digitsAndDotsAndNames) {
    static const struct {
        const char* host;
        int port;
        int code;
        const char* address;
    } cases[] = {
        {"127.0.0.1", 0, 0, "127.0.0.1"},
        {"10.20.30.40", 8000, 0, "10.20.30.40"},
        // the forms connect() reads the same way come back as given
        {"127.1", 80, 0, "127.1"},
        {"localhost", 0, 0, "127.0.0.1"},
        {"localhost", 8000, 0, "127.0.0.1"},
        // numbers that are no address never go to the name service
        {"999.1.1.1", 80, EAI_NONAME, ""},
        {"1..2", 0, EAI_NONAME, ""},
        {"1.2.3.4", 70000, EAI_NONAME, ""},
    };
    // Each row goes through all three forms: the code with an output string, the returned string
    // alone, and the throwing call. The string form can signal failure only by being empty. A
    // valid address with port 70000 fails as a whole.
    for (const auto& c : cases) {
        // The old content makes sure that a failed lookup clears the output, so a caller cannot go
        // on with an address from an earlier call.
        std::string address = "stale";
        EXPECT_EQ(socketOps::resolve(address, c.host, c.port), c.code) << c.host;
        EXPECT_EQ(address, c.address) << c.host;
        EXPECT_EQ(socketOps::resolve(c.host, c.port), c.address) << c.host;
        if (c.code == 0)
            EXPECT_EQ(socketOps::resolveTHROW(c.host, c.port), c.address);
        else
            EXPECT_EQ(errorOf([&] { socketOps::resolveTHROW(c.host, c.port); }), gai_strerror(c.code));
    }
}

TEST(socketOpsResolve, nameWithOnlyIPv6AddressesFails) {
    static const char* const candidates[] = {"ip6-localhost", "ip6-loopback"};
    for (const char* name : candidates) {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        addrinfo* v6 = nullptr;
        // A name qualifies only if it has an IPv6 address and the IPv4 lookup below fails. Host
        // tables differ between systems, so this is found out at run time, and each successful
        // lookup frees its list.
        if (getaddrinfo(name, nullptr, &hints, &v6) != 0) continue;
        freeaddrinfo(v6);
        hints.ai_family = AF_INET;
        addrinfo* v4 = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &v4) == 0) {
            freeaddrinfo(v4);
            continue;
        }
        std::string address = "stale";
        // Any nonzero code is accepted, because resolvers do not agree on which error they give
        // for a name without an address of the wanted family.
        EXPECT_NE(socketOps::resolve(address, name, 0), 0);
        EXPECT_EQ(address, "");
        EXPECT_NE(errorOf([&] { socketOps::resolveTHROW(name, 0); }), "(no error)");
        // One suitable name is enough. Returning here also keeps the test from reaching the skip
        // below, which is meant for systems where no candidate qualified.
        return;
    }
    GTEST_SKIP() << "no name with only IPv6 addresses in this system's host table";
}

TEST(socketOpsResolve, hostNameOfLoopbackAndFailures) {
    std::string name;
    ASSERT_EQ(socketOps::hostName("127.0.0.1", 0, name), 0);
    // a name from the host table, or the digits when it has none
    EXPECT_FALSE(name.empty());

    std::string viaEndpoint;
    EXPECT_EQ(socketOps::hostNameTHROW(socketOps::endpoint("127.0.0.1", 80), viaEndpoint), 0);
    // The two calls use ports 0 and 80, and the same name must come back, so the port has no
    // influence on it.
    EXPECT_EQ(viaEndpoint, name);

    std::string untouched = "old";
    // Unlike resolve, which empties its output, hostName leaves the old text in place when it
    // fails.
    EXPECT_EQ(socketOps::hostName("999.1.1.1", 0, untouched), EAI_NONAME);
    EXPECT_EQ(untouched, "old");
    EXPECT_EQ(errorOf([&] { socketOps::hostNameTHROW("999.1.1.1", 0, untouched); }), gai_strerror(EAI_NONAME));
}

TEST(socketOpsSend, nothingLeftToSendNeverTouchesTheSocket) {
    // on a descriptor that is not open, any send would throw "Socket error 9"
    socketOps::outBuffer done;
    done.m_data = {1, 2, 3};
    done.m_sent = 3;
    // The result 1 means that the whole buffer is sent. With m_sent equal to the size of m_data,
    // nothing is left, and the invalid descriptor goes unnoticed.
    EXPECT_EQ(socketOps::sendBuffer(-1, done), 1);
    socketOps::outBuffer empty;
    EXPECT_EQ(socketOps::sendBuffer(-1, empty), 1);
    // a count beyond the end must not wrap into a huge send
    socketOps::outBuffer over;
    // One byte of data with five counted as sent would leave 1 - 5, a huge number in unsigned
    // arithmetic. The call must see that nothing remains before it subtracts, and it leaves the
    // count at 5.
    over.m_data = {1};
    over.m_sent = 5;
    EXPECT_EQ(socketOps::sendBuffer(-1, over), 1);
    EXPECT_EQ(over.m_sent, 5u);

    socketOps::outBuffer one;
    one.m_data = {1};
    // The counterpart to the cases above: a single unsent byte is enough to reach the descriptor,
    // which proves that -1 really does fail when it is used.
    EXPECT_EQ(errorOf([&] { socketOps::sendBuffer(-1, one); }), "Socket error " + std::to_string(EBADF));
}

TEST(socketOpsSend, partialSendsResumeWhereTheyStopped) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server, 16 * 1024));
    socketOps::setNonblockTHROW(client.get(), true);

    socketOps::outBuffer out;
    out.m_data.resize(8 * 1024 * 1024);
    // i * 7 alone repeats every 256 bytes, so a resume that was off by a multiple of 256 could go
    // unseen. Adding i >> 13 shifts the pattern by one every 8192 bytes: byte 0 holds 0 and byte
    // 8192 holds 1.
    for (size_t i = 0; i < out.m_data.size(); ++i) out.m_data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));

    // the peer reads nothing yet: the socket fills and the call stops part way
    ASSERT_EQ(socketOps::sendBuffer(client.get(), out), 0);
    EXPECT_GT(out.m_sent, 0u);
    EXPECT_LT(out.m_sent, out.m_data.size());
    const size_t firstStop = out.m_sent;
    // Calling again while the socket is still full must be harmless: 0 again, no exception, and
    // the count exactly where it stopped.
    EXPECT_EQ(socketOps::sendBuffer(client.get(), out), 0);
    EXPECT_EQ(out.m_sent, firstStop);

    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(64 * 1024);
    int result = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < out.m_data.size() && std::chrono::steady_clock::now() < deadline) {
        // Sending stops once the result is 1, but the loop goes on until the bytes still held by
        // the kernel have been read. A later call resumes from m_sent, without help from the test.
        if (result == 0) result = socketOps::sendBuffer(client.get(), out);
        // One thread does both the sending and the reading, so the read must not block: with
        // nothing on its way, no one would be left to send more.
        ssize_t n = ::recv(server.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.m_sent, out.m_data.size());
    EXPECT_TRUE(received == out.m_data);
}

TEST(socketOpsSend, peerGoneIsASocketErrorNotASignal) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    server.reset();
    socketOps::outBuffer out;
    out.m_data.assign(64 * 1024, 0x55);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // the first send may still be taken; the peer's reset fails a later one
    while (text.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            // Without going back to the start, a buffer taken whole by the first round would count
            // as finished, and later rounds would never touch the broken connection.
            out.m_sent = 0;
            socketOps::sendBuffer(client.get(), out);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
    }
    // Which of the two errors appears depends on how the system reports the reset on a send, so
    // both are accepted. Reaching this line at all shows that SIGPIPE, which by default ends the
    // process, was not raised.
    EXPECT_TRUE(text == "Socket error " + std::to_string(EPIPE) || text == "Socket error " + std::to_string(ECONNRESET))
        << text;
}

TEST(socketOpsWait, descriptorsAbove1024AreWaitedOnSafely) {
    if (!socketTest::allowDescriptorsUpTo(2100)) GTEST_SKIP() << "descriptor limit below 2100";

    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    scopedFd high(socketTest::dupHigh(client.get(), 2000));
    ASSERT_GE(high.get(), 2000);
    // Closing the low number leaves the connection reachable only through the high one, which no
    // fd_set of the usual 1024 descriptors could hold.
    client.reset();

    std::vector<socketOps::waitEntry> entries = {{high.get(), socketOps::WAIT_READ | socketOps::WAIT_WRITE, -1}};
    ASSERT_EQ(socketOps::waitForSockets(entries, 0), 1);
    EXPECT_EQ(entries[0].ready, socketOps::WAIT_WRITE);

    // Writing has to be dropped from the wish, since the socket stays writable and would end each
    // wait at once. Reading alone stays quiet until the server sends its byte.
    entries[0].want = socketOps::WAIT_READ;
    EXPECT_EQ(socketOps::waitForSockets(entries, 1000), 0);
    EXPECT_EQ(entries[0].ready, 0);
    ASSERT_EQ(::send(server.get(), "x", 1, 0), 1);
    ASSERT_EQ(socketOps::waitForSockets(entries, 10 * 1000 * 1000), 1);
    EXPECT_EQ(entries[0].ready, socketOps::WAIT_READ);

    // the connect poll too, on a connecting socket with a high number
    closedPort closed;
    scopedFd low(socketOps::createTCPSocketTHROW());
    scopedFd connecting(socketTest::dupHigh(low.get(), 2000));
    low.reset();
    ASSERT_GE(connecting.get(), 2000);
    socketOps::setNonblockTHROW(connecting.get(), true);
    // The poll is tried only while the connect is pending. A system that refuses loopback at once
    // leaves nothing to wait for, and that outcome is accepted without a check.
    if (socketOps::connect(connecting.get(), "127.0.0.1", closed.m_port) == socketOps::SOCKET_ERROR &&
        socketOps::lastError() == EINPROGRESS) {
        std::string text;
        EXPECT_EQ(finishConnect(connecting.get(), text), 0);
        EXPECT_EQ(text, "Connection refused");
    }
}
