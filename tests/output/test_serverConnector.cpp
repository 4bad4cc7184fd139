// Connections of the server output: addresses given as numbers, names looked
// up on a thread of their own, refused and accepted connects, the stop flag.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "output/serverConnector.h"
#include "outputTestSupport.h"
#include "support/socketTestUtil.h"

using namespace outtest;

namespace {

// A listener on 127.0.0.1 at a port the kernel picks.
struct listener {
    listener() { fd = socketTest::listenLoopback(port); }
    // After a test has closed the socket itself it sets fd to -1; closing -1 merely fails, so no
    // descriptor reused by someone else is hit.
    ~listener() { close(fd); }
    int fd = -1;
    int port = 0;
};

class connector : public ::testing::Test {
protected:
    // The flag is global to the process, so it is cleared on both sides: a test that leaves it set
    // must not stop the next one.
    void SetUp() override { setStopFlag(false); }
    void TearDown() override { setStopFlag(false); }
};

} // namespace

TEST_F(connector, resolvesNumbersAtOnceAndNamesOnALookupThread)
{
    // For resolve, connected means that an address was found; no connection is made. 999 does not
    // fit in an octet, and the .invalid domain is reserved so that it does not exist.
    static const struct {
        const char* host;
        serverConnector::outcome outcome;
        const char* address;
    } cases[] = {
        {"127.0.0.1", serverConnector::connected, "127.0.0.1"},
        {"10.1.2.3", serverConnector::connected, "10.1.2.3"},
        {"1.2.3.999", serverConnector::resolveFailed, ""},
        {"", serverConnector::resolveFailed, ""},
        {"localhost", serverConnector::connected, "127.0.0.1"},
        {"no-such-host.invalid", serverConnector::resolveFailed, ""},
    };
    serverConnector c;
    for (const auto& k : cases) {
        // The junk value shows that a failed lookup empties the address instead of leaving the old
        // one.
        std::string address = "junk", reason;
        EXPECT_EQ(k.outcome, c.resolve(k.host, 10, address, reason)) << k.host;
        EXPECT_EQ(k.address, address) << k.host;
        EXPECT_EQ(k.outcome == serverConnector::connected, reason.empty()) << k.host << ": " << reason;
    }
}

TEST_F(connector, connectsToAListenerAndReportsARefusal)
{
    serverConnector c;
    std::string reason;
    socketHandle s;
    {
        listener l;
        ASSERT_EQ(serverConnector::connected, c.connect("127.0.0.1", l.port, 5, s, reason)) << reason;
        ASSERT_GE(s.get(), 0);
        EXPECT_TRUE(waitForSocket(s.get(), true, 1000));
        // Accepting the connection proves that it reached this listener.
        const int accepted = accept(l.fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        close(accepted);
        s.reset();
        // No accept is needed for this one: the kernel completes the connection while it waits in
        // the listener's queue.
        ASSERT_EQ(serverConnector::connected, c.connect("localhost", l.port, 5, s, reason)) << reason;
        s.reset();
    }
    // Opening and closing a listener yields a port number where a connect is refused.
    listener gone;
    const int port = gone.port;
    close(gone.fd);
    gone.fd = -1;
    EXPECT_EQ(serverConnector::connectFailed, c.connect("127.0.0.1", port, 5, s, reason));
    EXPECT_EQ(-1, s.get());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(serverConnector::resolveFailed, c.connect("no-such-host.invalid", port, 5, s, reason));
    EXPECT_EQ(-1, s.get());
}

TEST_F(connector, theStopFlagEndsAConnectThatHangs)
{
    // The queue of a backlog-0 listener is full after one connection: the next one hangs.
    listener l;
    // A second listen() on the same socket changes its backlog to 0.
    ASSERT_EQ(0, listen(l.fd, 0));
    sockaddr_in a = socketTest::loopback(l.port);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    serverConnector c;
    std::string reason;
    socketHandle s;
    // Until stopper is joined, the checks below must be EXPECT and not ASSERT: an early return
    // would destroy a running std::thread, which ends the program.
    std::thread stopper([] {
        sleepSeconds(0.3);
        setStopFlag(true);
    });
    const double start = steadySeconds();
    EXPECT_EQ(serverConnector::stopped, c.connect("127.0.0.1", l.port, 30, s, reason));
    // Far below the limit of 30 seconds, so it was the flag set after 0.3 seconds that ended the
    // connect.
    EXPECT_LT(steadySeconds() - start, 3.0);
    EXPECT_EQ(-1, s.get());
    stopper.join();
    close(filler);
}
