// The replay-gain calculator and the start gate: the decode thread and the
// broadcasters are released once replaygainrunahead files were taken, or when
// nothing is queued, or when the calculator runs without measuring, and a
// stopping program is never held at the gate.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/configFile.h"
#include "common/logCapture.h"
#include "config/config.h"
#include "metadata/replayGainCalculator.h"
#include "metadata/replayGainFiles.h"
#include "support/startGate.h"
#include "support/thread.h"

namespace {

// Hands out the given paths once each, then empty ones.
class queuedFiles final : public replayGainFiles {
public:
    explicit queuedFiles(int count) {
        for (int i = 0; i < count; ++i) m_paths.push_back("/music/" + std::to_string(i) + ".mp3");
    }
    uniString::utf8 nextReplayGainPath() override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_next == m_paths.size()) return uniString::utf8();
        return uniString::utf8(m_paths[m_next++]);
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_paths;
    size_t m_next = 0;
};

class replayGainCalculatorTest : public ::testing::Test {
protected:
    void SetUp() override { setStopFlag(false); }
    void TearDown() override {
        setStopFlag(false);
        g_config.reset();
    }
};

struct headStartCase {
    int runahead;
    int files;
    int givenAfter;  // files taken when the gate first opens; 0 = at the first empty answer
};

static const headStartCase kHeadStart[] = {
    {2, 5, 3}, {0, 5, 1}, {-4, 5, 1}, {4, 5, 5}, {5, 5, 0}, {2, 0, 0},
};

TEST_F(replayGainCalculatorTest, theGateOpensAfterRunaheadFilesOrWhenThereIsNothingToDo) {
    for (const auto& k : kHeadStart) {
        SCOPED_TRACE("replaygainrunahead " + std::to_string(k.runahead) + ", files " + std::to_string(k.files));
        testConfig::loadOptions("replaygainrunahead=" + std::to_string(k.runahead));
        queuedFiles files(k.files);
        startGate gate;
        replayGainCalculator calculator(files, gate);
        int taken = 0;
        int givenAt = -1;
        for (;;) {
            const bool empty = calculator.takeFile().empty();
            if (!empty) ++taken;
            if (givenAt < 0 && gate.isOpen()) givenAt = empty ? 0 : taken;
            if (empty) break;
        }
        EXPECT_EQ(givenAt, k.givenAfter);
        EXPECT_EQ(taken, k.files);
        EXPECT_TRUE(gate.isOpen());  // it stays open
    }
}

// The decode thread and a broadcaster wait together; the third file opens the gate.
TEST_F(replayGainCalculatorTest, theWaitersAreReleasedWhenTheCalculatorOpensTheGate) {
    testConfig::loadOptions("replaygainrunahead=2");
    queuedFiles files(4);
    startGate gate;
    replayGainCalculator calculator(files, gate);
    std::atomic<bool> released{false};
    std::thread decodeThread([&] { released = gate.wait(); });
    std::thread broadcaster([&] { EXPECT_TRUE(gate.wait()); });
    calculator.takeFile();
    calculator.takeFile();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_FALSE(released.load());
    calculator.takeFile();
    decodeThread.join();
    broadcaster.join();
    EXPECT_TRUE(released.load());
}

// Without measuring (the calculator's present form) the thread opens the gate
// at once, and a stop ends it; a waiter started before it is released.
TEST_F(replayGainCalculatorTest, theThreadOpensTheGateAndEndsAtTheStopFlag) {
    testLog::capture log;
    queuedFiles files(3);
    startGate gate;
    std::atomic<bool> released{false};
    std::thread decodeThread([&] { released = gate.wait(); });
    Tthread<replayGainCalculator> calculator(files, gate);
    calculator.start();
    decodeThread.join();
    EXPECT_TRUE(released.load());
    setStopFlag(true);
    calculator.join();
    EXPECT_TRUE(log.contains("I [RGCALC] Thread running"));
    EXPECT_TRUE(log.contains("I [RGCALC] Thread exiting"));
    EXPECT_EQ(files.nextReplayGainPath().toStdString(), "/music/0.mp3");  // nothing was taken
}

TEST_F(replayGainCalculatorTest, aStoppingProgramIsNotHeldAtTheGate) {
    startGate gate;
    std::thread stopper([] {
        selectSleep(0, 100000);
        setStopFlag(true);
    });
    EXPECT_FALSE(gate.wait());
    stopper.join();
}

} // namespace
