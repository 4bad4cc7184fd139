// The stall manager's registry and its rule for emptying a stalled
// broadcaster's ring; the broadcaster base's registration, status and byte
// count, and its special-file refusal.

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logCapture.h"
#include "outputTestSupport.h"
#include "support/uniString.h"

using namespace outtest;

namespace {

class stallManager : public stallManagerFixture {};

std::string logicText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

TEST_F(stallManager, broadcastersRegisterOnConstructionAndUnregisterOnDestruction)
{
    broadcastStallManager& m = *g_broadcastStallManager;
    {
        testBroadcaster a, b;
        EXPECT_EQ(2, m.registeredCount());
        EXPECT_EQ(0, m.stalledCount());
        EXPECT_EQ("registerBroadcaster broadcaster already registered", logicText([&] { m.registerBroadcaster(&a); }));
    }
    EXPECT_EQ(0, m.registeredCount());

    // Without a stall manager no broadcaster can exist.
    broadcastStallManager* saved = g_broadcastStallManager;
    g_broadcastStallManager = nullptr;
    EXPECT_THROW(testBroadcaster(), std::logic_error);
    g_broadcastStallManager = saved;
}

TEST_F(stallManager, misuseOfUnknownOrStreamingBroadcastersIsALogicError)
{
    broadcastStallManager& m = *g_broadcastStallManager;
    testBroadcaster a;
    baseBroadcaster* unknown = reinterpret_cast<baseBroadcaster*>(&m);  // only compared, never used
    EXPECT_EQ("unregisterBroadcaster broadcaster not registered", logicText([&] { m.unregisterBroadcaster(unknown); }));
    EXPECT_EQ("setStall broadcaster not registered", logicText([&] { m.setStall(unknown, true); }));
    EXPECT_EQ("clearWhileWaiting broadcaster not registered", logicText([&] { m.clearWhileWaiting(unknown); }));
    EXPECT_EQ("clearWhileWaiting broadcaster is not marked as stalled", logicText([&] { m.clearWhileWaiting(&a); }));
    EXPECT_EQ(1, m.registeredCount());
    EXPECT_EQ(0, m.stalledCount());
}

TEST_F(stallManager, playlistContentIsEmptiedOnlyWhileAnotherBroadcasterStreams)
{
    broadcastStallManager& m = *g_broadcastStallManager;
    testBroadcaster a, b;
    // Each step: which broadcasters are stalled, then what clearWhileWaiting answers for them.
    static const struct {
        bool aStalled, bStalled, timed;
        int stalled;
        bool aClears, bClears;
    } steps[] = {
        {true, false, false, 1, true, false},   // b streams: a may empty its ring
        {true, true, false, 2, false, false},   // every server gone: the playlist waits
        {false, true, false, 1, false, true},   // a is back: b empties again
        {true, true, true, 2, true, true},      // live content is always thrown away
        {true, true, false, 2, false, false},
        {false, false, false, 0, false, false},
    };
    for (const auto& s : steps) {
        m.setTimedContent(s.timed);
        m.setStall(&a, s.aStalled);
        m.setStall(&a, s.aStalled);  // setting the same value twice changes nothing
        m.setStall(&b, s.bStalled);
        EXPECT_EQ(s.stalled, m.stalledCount());
        if (s.aStalled) {
            EXPECT_EQ(s.aClears, m.clearWhileWaiting(&a));
        }
        if (s.bStalled) {
            EXPECT_EQ(s.bClears, m.clearWhileWaiting(&b));
        }
    }
}

TEST_F(stallManager, liveContentIsEmptiedEvenForTheOnlyBroadcaster)
{
    broadcastStallManager& m = *g_broadcastStallManager;
    testBroadcaster a;
    m.setStall(&a, true);
    EXPECT_FALSE(m.clearWhileWaiting(&a));
    m.setTimedContent(true);
    EXPECT_TRUE(m.clearWhileWaiting(&a));
}

TEST_F(stallManager, unregisteringAStalledBroadcasterKeepsTheCountsRight)
{
    broadcastStallManager& m = *g_broadcastStallManager;
    testBroadcaster a;
    {
        testBroadcaster gone;
        m.setStall(&gone, true);
        EXPECT_EQ(1, m.stalledCount());
    }
    EXPECT_EQ(1, m.registeredCount());
    EXPECT_EQ(0, m.stalledCount());
    m.setStall(&a, true);
    EXPECT_FALSE(m.clearWhileWaiting(&a));  // a is the only one left, and it is stalled
}

TEST_F(stallManager, aChangeOfTimedContentIsLoggedOnce)
{
    testLog::capture log;
    broadcastStallManager& m = *g_broadcastStallManager;
    m.setTimedContent(false);  // no change from the start
    m.setTimedContent(true);
    m.setTimedContent(true);
    m.setTimedContent(false);
    const std::vector<std::string> lines = log.linesStartingWith("[BROADCASTSTALLMANAGER]");
    const std::vector<std::string> expected = {"I [BROADCASTSTALLMANAGER] Timed content set to TRUE",
                                               "I [BROADCASTSTALLMANAGER] Timed content set to FALSE"};
    EXPECT_EQ(expected, lines);
}

TEST_F(stallManager, statusAndByteCountStartEmptyAndAddUpFromTheirThread)
{
    testBroadcaster a;
    EXPECT_EQ("", a.status());
    EXPECT_EQ(0u, a.bytesSent());
    a.setStatusText("OK");
    a.addSent(0xFFFFFFFFull);
    std::thread t([&a] {
        for (int i = 0; i < 1000; ++i) a.addSent(2);
    });
    for (int i = 0; i < 1000; ++i) (void)a.bytesSent();  // the admin status reads meanwhile
    t.join();
    EXPECT_EQ("OK", a.status());
    EXPECT_EQ(0xFFFFFFFFull + 2000u, a.bytesSent());  // past 32 bits
}

TEST_F(stallManager, theBaseRefusesSpecialFilesNamingTheProtocol)
{
    testBroadcaster a;
    const std::string expected = "Internal error. Test 1.0 does not support special file relays";
    try {
        a.relaySpecialFile(nullptr, uniString::utf8("intro.mp3"), 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(expected, e.what());
    }
    try {
        a.clearSpecialFiles(0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(expected, e.what());
    }
}
