// The linear send buffer: writes that fit or throw, partial and refused
// sends that never lose or repeat a byte, the ring hand-over and the mutex
// policy under several threads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/byteBuffer.h"
#include "support/socketOps.h"

namespace {

// The tests that stay in one thread need no real locking; the last test instantiates the template
// with a mutex instead.
typedef byteBuffer<nullLock> buffer;

// The pointer borrows the string's storage, so the string must outlive the call it is passed to
// and stay unchanged until then.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A connected pair of local stream sockets, the writing end non-blocking.
struct socketPair {
    socketPair()
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
        socketOps::setNonblock(fd[0], true);
        // The reading end must not block either: drain reads until recv fails, and on a blocking
        // socket it would wait for more data instead of returning.
        socketOps::setNonblock(fd[1], true);
    }
    ~socketPair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // Fills the writing end until it takes nothing more; returns the count.
    std::size_t fillUp()
    {
        std::vector<char> junk(65536, 'j');
        std::size_t total = 0;
        for (;;) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
            // would end the test program.
            const ssize_t n = ::send(fd[0], junk.data(), junk.size(), MSG_NOSIGNAL);
            // A short send only adds its count and the loop tries again; a full socket answers -1,
            // which ends it.
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }
    // Everything readable now.
    std::string drain()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fd[2] = {-1, -1};
};

} // namespace

TEST(byteBuffer, throwingWritesFitExactlyOrChangeNothing)
{
    static const struct {
        std::uint32_t capacity, first, second;
        bool secondFits;
    } cases[] = {
        {10, 4, 6, true},   // exactly the free space
        {10, 4, 7, false},  // one byte more
        {10, 0, 10, true},
        {10, 10, 1, false},
        {0, 0, 0, true},    // nothing into nothing
        {8, 8, 0, true},    // an empty write into a full buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.first) + "/" + std::to_string(c.second));
        buffer b;
        b.allocate(c.capacity);
        const std::string first(c.first, 'a'), second(c.second, 'b');
        b.writeTHROW(bytes(first), c.first, true);
        if (c.secondFits) {
            b.writeTHROW(bytes(second), c.second, false);
            EXPECT_EQ(c.first + c.second, b.writePos());
        } else {
            // Caught by hand and not with EXPECT_THROW, because the message text is compared as
            // well.
            try {
                b.writeTHROW(bytes(second), c.second, false);
                ADD_FAILURE() << "no overflow";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("writeTHROW overflow error.", e.what());
            }
            // The refused write must not store the part that would have fitted: for 10/4/7 the
            // position stays at 4 and does not move to 10.
            EXPECT_EQ(c.first, b.writePos());
            std::string content;
            b.toString(content);
            EXPECT_EQ(first, content);
        }
    }
}

TEST(byteBuffer, stringWritersLeaveOutTheTerminatingNul)
{
    buffer b;
    b.allocate(16);
    b.writeStringTHROW("abc", true);
    // The explicit length is needed, since a plain literal would end at its first NUL and give one
    // byte instead of three.
    b.writeStringTHROW(std::string("d\0e", 3), false);  // a std::string keeps its NUL
    std::string content;
    b.toString(content);
    EXPECT_EQ(std::string("abcd\0e", 6), content);
    // Six of 16 bytes are used, so 11 overflow by one. The ten that follow fit exactly, which also
    // shows that the failed write took up no space.
    EXPECT_THROW(b.writeStringTHROW(std::string(11, 'x'), false), std::runtime_error);
    b.writeStringTHROW(std::string(10, 'x'), false);
    EXPECT_EQ(0u, b.freeSpace());
}

TEST(byteBuffer, writeSomeStoresWhatFits)
{
    static const struct {
        std::uint32_t capacity, before, offered, stored;
    } cases[] = {
        {10, 10, 5, 0},  // full
        {10, 7, 10, 3},  // 3 free, 10 offered
        {10, 0, 4, 4},
        {10, 2, 0, 0},
    };
    for (const auto& c : cases) {
        buffer b;
        b.allocate(c.capacity);
        const std::string fill(c.before, 'f'), more(c.offered, 'm');
        b.writeSome(bytes(fill), c.before, true);
        // The result is the smaller of the offered count and the free space: with capacity 10 and
        // 7 bytes before, 10 offered bytes store 3, and the content check shows that these are the
        // first three.
        EXPECT_EQ(c.stored, b.writeSome(bytes(more), c.offered, false));
        EXPECT_EQ(c.before + c.stored, b.writePos());
        std::string content;
        b.toString(content);
        EXPECT_EQ(fill + more.substr(0, c.stored), content);
    }
    buffer s;
    s.allocate(4);
    EXPECT_EQ(4u, s.writeSome(std::string("abcdef"), true));
}

TEST(byteBuffer, sendPendingOnNothingUnsentDoesNotCallSend)
{
    buffer b;
    b.allocate(8);
    errno = 0;
    // A send on descriptor -1 would set EBADF.
    EXPECT_EQ(-1, b.sendPending(-1));
    EXPECT_EQ(0, errno);

    socketPair p;
    b.writeStringTHROW("abcd", true);
    EXPECT_EQ(4, b.sendPending(p.fd[0]));
    // The result -1 stands for both nothing to send and a failed send, so errno is cleared first;
    // finding it still 0 is what tells the two apart.
    errno = 0;
    EXPECT_EQ(-1, b.sendPending(p.fd[0]));  // fully sent
    EXPECT_EQ(0, errno);
    EXPECT_EQ("abcd", p.drain());
}

TEST(byteBuffer, aRefusedSendKeepsEveryByteAndTheNextSendsEachOnce)
{
    socketPair p;
    // With the socket full beforehand, the first sendPending below is certain to be refused.
    const std::size_t junk = p.fillUp();
    ASSERT_GT(junk, 0u);
    buffer b;
    b.allocate(64);
    b.writeStringTHROW("0123456789", true);
    errno = 0;
    EXPECT_EQ(-1, b.sendPending(p.fd[0]));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(0u, b.readPos());
    EXPECT_EQ(10u, b.pending());

    // Exactly the junk comes out, so the refused send put none of its ten bytes into the socket.
    EXPECT_EQ(junk, p.drain().size());
    EXPECT_EQ(10, b.sendPending(p.fd[0]));
    EXPECT_EQ(0u, b.pending());
    EXPECT_EQ("0123456789", p.drain());
}

TEST(byteBuffer, aPartialSendLeavesTheRestPending)
{
    socketPair p;
    // A small send buffer against 1 MiB of data makes the first send partial. The system may
    // adjust the requested size, so the test asks only that something, but not everything, was
    // sent.
    const int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::uint32_t total = 1 << 20;
    std::string data(total, '\0');
    // Because 7 is odd, the low byte runs through 256 different values before it repeats. A lost
    // or doubled stretch therefore shifts the pattern, or changes the total length if it is a
    // multiple of 256.
    for (std::uint32_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7);
    buffer b;
    b.allocate(total);
    b.writeTHROW(bytes(data), total, true);

    const int first = b.sendPending(p.fd[0]);
    ASSERT_GT(first, 0);
    ASSERT_LT(static_cast<std::uint32_t>(first), total);
    EXPECT_EQ(total - static_cast<std::uint32_t>(first), b.pending());

    // Whatever the socket takes each time, the bytes arrive once and in order.
    std::string received;
    // Each round empties the socket before it sends, so a refused send finds room the next time.
    // What the last send put in is still unread when the loop ends, hence the drain after it.
    while (b.pending() > 0) {
        received += p.drain();
        if (b.sendPending(p.fd[0]) < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    received += p.drain();
    // Compared inside EXPECT_TRUE so that a failure prints the received length and not a megabyte
    // of binary data.
    EXPECT_TRUE(received == data) << received.size();
}

TEST(byteBuffer, toStringShowsTheUnsentRestWithoutConsumingIt)
{
    socketPair p;
    buffer b;
    b.allocate(16);
    b.writeStringTHROW("abcd", true);
    ASSERT_EQ(4, b.sendPending(p.fd[0]));
    // Passing false keeps the read position at 4, which leaves only the six new bytes unsent. The
    // later write of one byte passes true, and the count rises to 11 because the four bytes
    // already sent count again.
    b.writeStringTHROW("efghij", false);  // 4 of 10 sent
    std::string rest;
    b.toString(rest);
    EXPECT_EQ("efghij", rest);
    EXPECT_EQ(6u, b.pending());
    EXPECT_EQ(10u, b.writePos());

    // resetRead makes the whole content unsent again; clear empties it.
    b.writeStringTHROW("k", true);
    EXPECT_EQ(11u, b.pending());
    b.clear();
    EXPECT_EQ(0u, b.pending());
    EXPECT_EQ(16u, b.freeSpace());
}

TEST(byteBuffer, writeFromRingMovesAtMostTheMaximumTheSpaceAndTheFill)
{
    static const struct {
        unsigned ringFill;
        std::uint32_t capacity, before, maximum, moved;
    } cases[] = {
        {1000, 4096, 0, 300, 300},   // the maximum
        {1000, 4096, 4000, 300, 96}, // the free space
        {100, 4096, 0, 300, 100},    // what the ring holds
        {0, 4096, 0, 300, 0},
        {1000, 4096, 0, 0, 0},
    };
    for (const auto& c : cases) {
        encoderOutputBuffer ring(4096);
        std::vector<std::uint8_t> source(c.ringFill);
        for (unsigned i = 0; i < c.ringFill; ++i) source[i] = static_cast<std::uint8_t>(i);
        ring.write(source.data(), c.ringFill);
        buffer b;
        b.allocate(c.capacity);
        const std::string head(c.before, 'h');
        b.writeTHROW(bytes(head), c.before, true);
        // The smallest of three limits decides: with 4000 of 4096 bytes used, 96 are free, so 96
        // move although 300 are allowed and the ring holds 1000. The rest must stay in the ring
        // for a later call.
        EXPECT_EQ(c.moved, b.writeFromRing(ring, c.maximum, false));
        EXPECT_EQ(c.ringFill - c.moved, ring.fill());
        EXPECT_EQ(c.before + c.moved, b.writePos());
        std::string content;
        b.toString(content);
        // Skipped when nothing moved, since an empty source vector may have a null data pointer,
        // which memcmp must not be given even for zero bytes.
        if (c.moved) {
            EXPECT_EQ(0, std::memcmp(content.data() + c.before, source.data(), c.moved));
        }
    }
}

TEST(byteBuffer, releaseTwiceFreesOnceAndAllocateAgainWorks)
{
    buffer b;
    b.allocate(32);
    EXPECT_TRUE(b.allocated());
    b.release();
    b.release();
    EXPECT_FALSE(b.allocated());
    EXPECT_EQ(0u, b.pending());
    // A released buffer behaves like an empty one: it has nothing pending and answers -1.
    EXPECT_EQ(-1, b.sendPending(-1));
    b.allocate(8);
    b.allocate(16);  // a second allocate replaces the first array
    EXPECT_EQ(16u, b.freeSpace());
}

TEST(byteBuffer, theMutexPolicyKeepsWritersAndTheSenderApart)
{
    socketPair p;
    byteBuffer<WEX_namespace::mutex> b;
    // The writers produce 80000 bytes in total, far below this capacity, so a writeSome of one
    // byte finds room even if sent bytes free no space. That is why its result can be ignored.
    b.allocate(1 << 20);
    const int writers = 4, perWriter = 20000;
    std::vector<std::thread> threads;
    // The letter index is captured by value because the loop changes it while earlier threads are
    // running; the buffer is shared by reference.
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&b, w] {
            const std::uint8_t c = static_cast<std::uint8_t>('a' + w);
            for (int i = 0; i < perWriter; ++i) b.writeSome(&c, 1, false);
        });
    std::string received;
    std::thread sender([&] {
        while (received.size() < static_cast<std::size_t>(writers * perWriter)) {
            // A result of -1 is expected here whenever the sender is ahead of the writers, so it
            // is ignored and the loop tries again.
            b.sendPending(p.fd[0]);
            received += p.drain();
        }
    });
    for (std::thread& t : threads) t.join();
    // The string belongs to the sender thread until this join; the checks below read it without a
    // lock.
    sender.join();
    EXPECT_EQ(static_cast<std::size_t>(writers * perWriter), received.size());
    // The order in which the writers interleave is not fixed, so the letters are counted: 20000 of
    // each, with the total above ruling out stray bytes.
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(static_cast<std::size_t>(perWriter),
                  static_cast<std::size_t>(std::count(received.begin(), received.end(), 'a' + w)));
}
