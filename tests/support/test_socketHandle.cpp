// The move-only socket owner: what each way of letting a socket go leaves open.
#include "support/socketHandle.h"

#include "support/socketTestUtil.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

using socketTest::isOpen;
using socketTest::scopedFd;

namespace {

// A connected loopback pair whose client end a handle is to own.
struct loopbackPair {
    scopedFd client, server;
    bool ok = socketTest::connectedPair(client, server);

    // Whether the server end reads end-of-stream now: the client end was shut down.
    bool serverSeesEnd() const
    {
        char c = 0;
        return ::recv(server.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
};

} // namespace

static_assert(!std::is_copy_constructible<socketHandle>::value, "one owner");
static_assert(!std::is_copy_assignable<socketHandle>::value, "one owner");
static_assert(std::is_nothrow_move_constructible<socketHandle>::value, "movable into containers");
static_assert(std::is_nothrow_move_assignable<socketHandle>::value, "movable into containers");

TEST(socketHandle, anEmptyHandleHoldsNothing)
{
    socketHandle h;
    EXPECT_EQ(-1, h.get());
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(-1, h.release());
    h.reset();
    EXPECT_EQ(-1, h.get());
}

TEST(socketHandle, theDestructorShutsTheSocketDownAndClosesIt)
{
    loopbackPair p;
    ASSERT_TRUE(p.ok);
    // A copy of the descriptor shows the shutdown, which a plain close would not.
    scopedFd copy(::dup(p.client.get()));
    const int fd = p.client.release();
    {
        socketHandle h(fd);
        EXPECT_EQ(fd, h.get());
        EXPECT_TRUE(h.valid());
        EXPECT_FALSE(p.serverSeesEnd());
    }
    EXPECT_FALSE(isOpen(fd));
    EXPECT_TRUE(p.serverSeesEnd());
}

TEST(socketHandle, movingHandsTheSocketOnAndTheNewOwnerClosesIt)
{
    loopbackPair p;
    ASSERT_TRUE(p.ok);
    const int fd = p.client.release();
    socketHandle first(fd);
    {
        socketHandle second(std::move(first));
        EXPECT_EQ(-1, first.get());
        EXPECT_EQ(fd, second.get());
        first = socketHandle();  // the moved-from handle closes nothing
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(socketHandle, assigningAnotherSocketClosesTheOneHeld)
{
    loopbackPair a, b;
    ASSERT_TRUE(a.ok && b.ok);
    const int fdA = a.client.release();
    const int fdB = b.client.release();
    socketHandle h(fdA);
    h = socketHandle(fdB);
    EXPECT_TRUE(a.serverSeesEnd());
    EXPECT_FALSE(isOpen(fdA));
    EXPECT_EQ(fdB, h.get());
    EXPECT_FALSE(b.serverSeesEnd());

    // reset does the same; resetting to the socket held keeps it.
    h.reset(fdB);
    EXPECT_TRUE(isOpen(fdB));
    h.reset();
    EXPECT_FALSE(isOpen(fdB));
    EXPECT_TRUE(b.serverSeesEnd());
}

TEST(socketHandle, releaseGivesTheSocketUpOpen)
{
    loopbackPair p;
    ASSERT_TRUE(p.ok);
    const int fd = p.client.get();
    {
        socketHandle h(fd);
        EXPECT_EQ(fd, h.release());
        EXPECT_EQ(-1, h.get());
    }
    EXPECT_TRUE(isOpen(fd));  // still p.client's
    EXPECT_FALSE(p.serverSeesEnd());
}
