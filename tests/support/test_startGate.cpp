// The one-shot start gate: every waiter is released by the opening or by the
// stop flag, whichever comes first, and an open gate stays open.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/startGate.h"
#include "support/thread.h"

namespace {

class startGateTest : public ::testing::Test {
protected:
    void SetUp() override { setStopFlag(false); }
    void TearDown() override { setStopFlag(false); }
};

// Several waiters at once; released by open or by the stop flag.
TEST_F(startGateTest, waitersAreReleasedTogetherByOpenOrByTheStopFlag) {
    static const struct {
        const char* name;
        bool byOpen;
    } cases[] = {{"open", true}, {"stop", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setStopFlag(false);
        startGate gate;
        std::atomic<int> opened{0};
        std::atomic<int> ended{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&] {
                if (gate.wait()) ++opened;
                ++ended;
            });
        EXPECT_FALSE(gate.isOpen());
        if (c.byOpen)
            gate.open();
        else
            setStopFlag(true);
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(4, ended.load());
        EXPECT_EQ(c.byOpen ? 4 : 0, opened.load());
        EXPECT_EQ(c.byOpen, gate.isOpen());
    }
}

TEST_F(startGateTest, anOpenGateStaysOpenAndWinsOverTheStopFlag) {
    startGate gate;
    gate.open();
    gate.open();  // once is enough; again changes nothing
    EXPECT_TRUE(gate.isOpen());
    EXPECT_TRUE(gate.wait());
    setStopFlag(true);
    EXPECT_TRUE(gate.wait());
}

TEST_F(startGateTest, aClosedGateDoesNotHoldAStoppingProgram) {
    startGate gate;
    setStopFlag(true);
    EXPECT_FALSE(gate.wait());
    EXPECT_FALSE(gate.isOpen());
    // Clearing the flag for a new run makes the gate wait again; opening releases.
    setStopFlag(false);
    std::thread opener([&] { gate.open(); });
    EXPECT_TRUE(gate.wait());
    opener.join();
}

// Gates come and go (one per run) while the flag is set from other threads.
TEST_F(startGateTest, gatesMadeAndDroppedWhileTheFlagIsSet) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
        while (!done) {
            setStopFlag(true);
            setStopFlag(false);
        }
    });
    for (int i = 0; i < 200; ++i) {
        startGate gate;
        gate.open();
        EXPECT_TRUE(gate.wait());
    }
    done = true;
    setter.join();
}

} // namespace
