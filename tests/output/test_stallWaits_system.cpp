// The two waits of a broadcaster that cannot reach its server, on real
// rings and one-second steps: emptying the ring when the stall manager
// allows it, leaving the prebuffer wait at half a ring, and the stop flag.

#include <atomic>
#include <thread>
#include <vector>

#include "outputTestSupport.h"

using namespace outtest;

namespace {

class stallWaits : public stallManagerFixture {
protected:
    static void fill(encoderOutputBuffer& ring, unsigned n)
    {
        std::vector<std::uint8_t> bytes(n, 0x55);
        ring.write(bytes.data(), n);
    }
};

} // namespace

TEST_F(stallWaits, aStalledBroadcasterEmptiesItsRingEverySecondWhileAnotherStreams)
{
    testBroadcaster a, b;  // b streams all along
    encoderOutputBuffer ringA(262144);
    fill(ringA, 1000);
    std::thread waitA([&] { a.stalledWaitFor(4, ringA); });
    EXPECT_TRUE(waitFor([&] { return ringA.fill() == 0; }, 2.5));
    fill(ringA, 1000);
    EXPECT_TRUE(waitFor([&] { return ringA.fill() == 0; }, 2.5));  // again after the next step

    EXPECT_EQ(1, g_broadcastStallManager->stalledCount());
    waitA.join();
    EXPECT_EQ(0, g_broadcastStallManager->stalledCount());
}

TEST_F(stallWaits, whenEveryServerIsGoneNoRingIsEmptiedUntilOneComesBack)
{
    testBroadcaster a, b;
    encoderOutputBuffer ringA(262144), ringB(262144);
    fill(ringA, 5000);
    fill(ringB, 5000);
    std::thread waitA([&] { a.stalledWaitFor(6, ringA); });
    std::thread waitB([&] { b.stalledWaitFor(2, ringB); });
    sleepSeconds(1.5);
    EXPECT_EQ(5000u, ringA.fill());
    EXPECT_EQ(5000u, ringB.fill());
    waitB.join();  // b reaches its server again: a may empty now
    EXPECT_EQ(5000u, ringB.fill());
    EXPECT_TRUE(waitFor([&] { return ringA.fill() == 0; }, 2.5));
    waitA.join();
}

TEST_F(stallWaits, liveContentIsEmptiedEvenWhenEveryServerIsGone)
{
    testBroadcaster a;
    encoderOutputBuffer ring(262144);
    g_broadcastStallManager->setTimedContent(true);
    fill(ring, 5000);
    std::thread w([&] { a.stalledWaitFor(3, ring); });
    EXPECT_TRUE(waitFor([&] { return ring.fill() == 0; }, 2.5));
    w.join();
}

TEST_F(stallWaits, stalledWaitRunsItsFullTimeAndMarksTheStallOnlyMeanwhile)
{
    testBroadcaster a;
    encoderOutputBuffer ring(262144);
    const double start = steadySeconds();
    std::thread w([&] { a.stalledWaitFor(3, ring); });
    sleepSeconds(0.5);
    EXPECT_EQ(1, g_broadcastStallManager->stalledCount());
    w.join();
    const double took = steadySeconds() - start;
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(0, g_broadcastStallManager->stalledCount());

    // No step at all for 0 or less, but the stall is still set and cleared.
    const double quick = steadySeconds();
    a.stalledWaitFor(0, ring);
    a.stalledWaitFor(-3, ring);
    a.prebufferWaitFor(0, ring);
    EXPECT_LT(steadySeconds() - quick, 0.5);
    EXPECT_EQ(0, g_broadcastStallManager->stalledCount());
}

TEST_F(stallWaits, prebufferWaitLeavesOnceHalfTheRingIsFull)
{
    testBroadcaster a;
    encoderOutputBuffer ring(262144);
    fill(ring, 131072);  // exactly half
    double start = steadySeconds();
    a.prebufferWaitFor(5, ring);
    double took = steadySeconds() - start;
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(131072u, ring.fill());  // never emptied

    ring.clear();
    fill(ring, 131071);
    start = steadySeconds();
    a.prebufferWaitFor(3, ring);
    took = steadySeconds() - start;
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 5.0);
}

TEST_F(stallWaits, theStopFlagEndsBothWaitsWithinAboutASecond)
{
    testBroadcaster a;
    encoderOutputBuffer ring(262144);
    std::atomic<double> stalledEnd{0}, prebufferEnd{0};
    std::thread w([&] {
        a.stalledWaitFor(25, ring);
        stalledEnd = steadySeconds();
        a.prebufferWaitFor(5, ring);
        prebufferEnd = steadySeconds();
    });
    sleepSeconds(1.2);
    const double set = steadySeconds();
    setStopFlag(true);
    w.join();
    EXPECT_LT(stalledEnd - set, 2.0);
    EXPECT_LT(prebufferEnd - set, 2.0);
    EXPECT_EQ(0, g_broadcastStallManager->stalledCount());
}
