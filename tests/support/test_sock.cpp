// The C socket functions and the readiness wait, from C++ through the
// header's extern "C" block.
#include "support/web/sock.h"

#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using socketTest::scopedFd;

namespace {

// Handing the argument back lets the caller check both directions: the stored 42 shows what the
// thread received, and the pointer from pthread_join() shows what it returned.
void* storeArgument(void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(42);
    return arg;
}

long long elapsedMicroseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// Closes the server end and makes the client end fail (reset by its peer),
// so that poll() reports an error and a hang-up on it.
bool breakConnection(scopedFd& client, scopedFd& server) {
    // The server end has to go first. The byte sent next then reaches a connection nobody holds
    // any more, and the kernel answers it with a reset. MSG_NOSIGNAL keeps a send that already
    // fails from raising SIGPIPE.
    server.reset();
    ::send(client.get(), "x", 1, MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // poll() reports POLLERR and POLLHUP whether asked for or not. POLLIN alone may come up
        // first from the ordinary end of stream, so the loop goes on until one of the other two
        // shows.
        pollfd p = {client.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
    }
    return false;
}

// Whether printf is the C library's (to standard output) or the program's
// own, which hands the text to the logger.
bool printfReachesStdout() {
    // A replaced printf leaves the captured text empty or different, so comparing the whole line
    // "probe 7" tells the two cases apart at run time.
    const std::string out = socketTest::captureStdout([] { std::printf("%s %d\n", "probe", 7); });
    return out == "probe 7\n";
}

long long threadCpuMicroseconds() {
    // Counts the processor time of the calling thread only, so time asleep and other threads add
    // nothing. One second and 2,500,000 ns give 1,002,500.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

} // namespace

TEST(sockThread, spawnThreadRunsTheRoutineWithItsArgument) {
    std::atomic<int> value{0};
    pthread_t id;
    // Success is 1 here, not the 0 of pthread_create(). The thread writes to a local of this test,
    // so the join below must come before the test ends.
    ASSERT_EQ(spawn_thread(&id, storeArgument, &value), 1);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(id, &result), 0);
    EXPECT_EQ(result, &value);
    EXPECT_EQ(value.load(), 42);
}

TEST(sockClose, shutsDownBothWaysThenCloses) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    // With this second descriptor on the same socket, closing one number would not end the
    // connection. Only a shutdown can make both reads below return 0.
    scopedFd copy(::dup(server.get()));
    // The number is taken out of its owner because sock_close() closes it; otherwise the owner
    // would close the same number again later.
    const int fd = server.release();
    EXPECT_EQ(sock_close(fd), 0);
    EXPECT_FALSE(socketTest::isOpen(fd));
    // the peer sees the end even though a copy of the descriptor lives on
    char c;
    EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);
    EXPECT_EQ(::recv(copy.get(), &c, 1, MSG_DONTWAIT), 0);

    EXPECT_EQ(sock_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(sockListen, listensOnEveryAddressWithReuse) {
    scopedFd fd(sock_listen(0, 4));
    ASSERT_GE(fd.get(), 0);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
    sockaddr_in sa{};
    len = sizeof sa;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));
    const int port = ntohs(sa.sin_port);
    ASSERT_GT(port, 0);

    scopedFd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = socketTest::loopback(port);
    // The kernel completes the handshake from the listen backlog, so connect() returns before
    // accept() is called and one thread can play both sides.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    scopedFd accepted(::accept(fd.get(), nullptr, nullptr));
    EXPECT_GE(accepted.get(), 0);
}

TEST(sockListen, failedBindIsPrintedAndLeavesNothingOpen) {
    int busy = 0;
    scopedFd listener(socketTest::listenLoopback(busy));
    ASSERT_GE(listener.get(), 0);

    // Port 70000 does not fit 16 bits and would wrap to 4464 (70000 - 65536). The expected
    // "Invalid argument" shows that it is refused instead of bound to that other port.
    static const struct {
        int port;
        const char* printed;
    } cases[] = {
        {-2, "Bind error: Address already in use\n"}, // -2: the busy port
        {70000, "Bind error: Invalid argument\n"},
    };
    for (const auto& c : cases) {
        const int port = c.port == -2 ? busy : c.port;
        // the lowest free number now is the one a leaked socket would hold
        scopedFd probe(::socket(AF_INET, SOCK_STREAM, 0));
        const int next = probe.get();
        probe.reset();
        int rc = 0;
        const std::string printed = socketTest::captureStdout([&] { rc = sock_listen(port, 4); });
        EXPECT_EQ(rc, -1) << port;
        if (printfReachesStdout())
            EXPECT_EQ(printed, c.printed);
        else
            EXPECT_EQ(printed, ""); // the program's own printf logs instead
        EXPECT_FALSE(socketTest::isOpen(next));
    }
}

TEST(sockBindAny, boundToAPortTheSystemPicked) {
    scopedFd fd(sock_bind_any());
    ASSERT_GE(fd.get(), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_GT(ntohs(sa.sin_port), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
}

TEST(sockNonblocking, switchesTheFlagAndReportsFailure) {
    scopedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(sock_set_nonblocking(fd.get(), 1), 0);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sock_set_nonblocking(fd.get(), 0), 0);
    EXPECT_FALSE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    const int closed = fd.release();
    ::close(closed);
    EXPECT_EQ(sock_set_nonblocking(closed, 1), -1);
}

// --- the readiness wait ---

TEST(sockWait, readinessFollowsTheRulesOfSelect) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    const int all = SOCK_WAIT_READ | SOCK_WAIT_WRITE | SOCK_WAIT_EXCEPT;

    // ready starts at -1, a value the wait is not expected to leave, so a later 0 proves that the
    // entry was written. An idle connection with room to send is writable and nothing else.
    sock_wait_entry e = {client.get(), all, -1};
    ASSERT_EQ(sock_wait(&e, 1, 0), 1);
    EXPECT_EQ(e.ready, SOCK_WAIT_WRITE);

    ASSERT_EQ(::send(server.get(), "a", 1, 0), 1);
    e.want = SOCK_WAIT_READ;
    // Timeouts are in microseconds, so this is ten seconds. It is only an upper limit for a slow
    // machine; the wait ends as soon as the byte arrives.
    ASSERT_EQ(sock_wait(&e, 1, 10 * 1000 * 1000), 1);
    EXPECT_EQ(e.ready, SOCK_WAIT_READ);
    char c;
    // The byte has to be taken out, or the last check below would find the socket readable because
    // of it and not because of the end of the stream.
    ASSERT_EQ(::recv(client.get(), &c, 1, 0), 1);

    // urgent data is the exceptional condition
    ASSERT_EQ(::send(server.get(), "u", 1, MSG_OOB), 1);
    e.want = SOCK_WAIT_EXCEPT;
    ASSERT_EQ(sock_wait(&e, 1, 10 * 1000 * 1000), 1);
    EXPECT_EQ(e.ready, SOCK_WAIT_EXCEPT);

    // the end of the stream is readable
    server.reset();
    e.want = SOCK_WAIT_READ;
    ASSERT_EQ(sock_wait(&e, 1, 10 * 1000 * 1000), 1);
    EXPECT_EQ(e.ready, SOCK_WAIT_READ);
}

TEST(sockWait, entriesThatWantNothingOrHaveNoDescriptorAreIgnored) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    // The connection is broken on purpose: poll() reports its error even for an entry that asks
    // for no events, so an entry wanting nothing has to be left out of the wait altogether.
    ASSERT_TRUE(breakConnection(client, server));

    sock_wait_entry entries[] = {
        {-1, SOCK_WAIT_READ | SOCK_WAIT_WRITE, -1},
        {client.get(), 0, -1},
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_wait(entries, 2, 50 * 1000), 0);
    // The lower bound is 5 ms under the 50 ms asked for, which leaves room for timer rounding
    // while still catching a wait that returned at once.
    EXPECT_GE(elapsedMicroseconds(start), 45 * 1000);
    EXPECT_EQ(entries[0].ready, 0);
    EXPECT_EQ(entries[1].ready, 0);
}

TEST(sockWait, errorOnAnEntryWantingOnlyUrgentDataDoesNotEndTheWait) {
    // select() keeps sleeping here; a poll() that woke at once would spin
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    ASSERT_TRUE(breakConnection(client, server));
    sock_wait_entry e = {client.get(), SOCK_WAIT_EXCEPT, -1};
    const auto start = std::chrono::steady_clock::now();
    const long long cpuBefore = threadCpuMicroseconds();
    EXPECT_EQ(sock_wait(&e, 1, 300 * 1000), 0);
    EXPECT_GE(elapsedMicroseconds(start), 300 * 1000);
    // sleeping costs next to nothing; spinning would burn most of the wait
    EXPECT_LT(threadCpuMicroseconds() - cpuBefore, 150 * 1000);
    EXPECT_EQ(e.ready, 0);
}

TEST(sockWait, aDescriptorThatIsNotOpenFailsTheWait) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    ::close(closed);
    sock_wait_entry entries[] = {
        {client.get(), SOCK_WAIT_WRITE, -1},
        {closed, SOCK_WAIT_READ, -1},
    };
    errno = 0;
    // The first entry is writable at once, yet the call must fail: a descriptor that is not open
    // outweighs any entry that is ready, and the bad one is marked so that the caller can find it.
    EXPECT_EQ(sock_wait(entries, 2, -1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(entries[1].ready, SOCK_WAIT_INVALID);
}

TEST(sockWait, timesOutAfterTheGivenTime) {
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));
    sock_wait_entry e = {client.get(), SOCK_WAIT_READ, -1};
    static const long long timeouts[] = {0, 1, 20 * 1000, 100 * 1000};
    for (long long t : timeouts) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sock_wait(&e, 1, t), 0) << t;
        // A timeout of 1 µs must not be rounded down to nothing, as a plain division to the
        // milliseconds of poll() would do. Waiting longer is accepted, returning early is not.
        EXPECT_GE(elapsedMicroseconds(start), t) << t;
        EXPECT_EQ(e.ready, 0);
    }
}

TEST(sockWait, manyEntriesAndHighDescriptorNumbers) {
    if (!socketTest::allowDescriptorsUpTo(4200)) GTEST_SKIP() << "descriptor limit below 4200";
    scopedFd client, server;
    ASSERT_TRUE(socketTest::connectedPair(client, server));

    // 200 copies spread over numbers from 1024 to past 4000
    std::vector<int> copies;
    for (int i = 0; i < 200; ++i) {
        // Each copy asks for a number 16 above the one before (1024, 1040, 1056 and so on), so all
        // lie beyond the 1024 descriptors a usual fd_set can hold.
        int fd = socketTest::dupHigh(server.get(), 1024 + i * 16);
        ASSERT_GE(fd, 1024);
        copies.push_back(fd);
    }
    std::vector<sock_wait_entry> entries;
    for (int fd : copies) entries.push_back({fd, SOCK_WAIT_READ, -1});
    entries.push_back({client.get(), SOCK_WAIT_READ, -1});

    EXPECT_EQ(sock_wait(entries.data(), entries.size(), 0), 0);
    ASSERT_EQ(::send(client.get(), "z", 1, 0), 1);
    // The copies share one socket, so a single byte makes all 200 readable: the result counts
    // entries, not distinct connections. The client's own entry comes last and must stay at 0,
    // since it sent the byte.
    EXPECT_EQ(sock_wait(entries.data(), entries.size(), 10 * 1000 * 1000), 200);
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(entries[i].ready, SOCK_WAIT_READ) << copies[i];
    EXPECT_EQ(entries.back().ready, 0);
    for (int fd : copies) ::close(fd);
}
