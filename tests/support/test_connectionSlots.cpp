#include "support/connectionSlots.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/logCapture.h"

namespace {

inline constexpr logTag kTestTag{"[TEST]"};

// Stand-ins for the owner's connections: only their addresses are keys.
int g_connections[16];
connectionSlots::key conn(int i) { return &g_connections[i]; }

TEST(connectionSlots, aConnectionWithoutItsHeadIsDueTenSecondsAfterItsStartHoweverItTrickles) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "request", 8);
    slots.add(conn(0), 1000);
    slots.add(conn(1), 3000);
    slots.add(conn(2), 1000);
    slots.complete(conn(2));
    EXPECT_EQ(slots.nextWakeMs(), 11000);
    EXPECT_TRUE(slots.sweep(10999).empty());
    EXPECT_EQ(slots.sweep(11000), std::vector<connectionSlots::key>{conn(0)});
    EXPECT_FALSE(slots.waiting(conn(0)));
    EXPECT_TRUE(slots.waiting(conn(1)));
    EXPECT_FALSE(slots.waiting(conn(2)));
    EXPECT_EQ(slots.size(), 2u);
    // a complete connection has no deadline
    EXPECT_EQ(slots.sweep(13000), std::vector<connectionSlots::key>{conn(1)});
    EXPECT_TRUE(slots.sweep(1000000).empty());
    EXPECT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots.nextWakeMs(), 0);
}

TEST(connectionSlots, aKeptConnectionGetsANewDeadlineForItsNextRequest) {
    connectionSlots slots(kTestTag, "test port", "request", 8);
    slots.add(conn(0), 0);
    slots.complete(conn(0));
    slots.restart(conn(0), 50000);
    EXPECT_TRUE(slots.sweep(59999).empty());
    EXPECT_EQ(slots.sweep(60000).size(), 1u);
}

TEST(connectionSlots, anIdleConnectionGoesFirstAndQuietlyUntilItsNextRequestBegins) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "request", 3);
    slots.add(conn(0), 0);   // waits longest
    slots.add(conn(1), 100); // kept after its reply, then idle
    slots.complete(conn(1));
    slots.idle(conn(1), 500);
    slots.add(conn(2), 600); // idle, then its next request begins
    slots.complete(conn(2));
    slots.idle(conn(2), 700);
    slots.awake(conn(2));
    EXPECT_TRUE(slots.waiting(conn(1)));
    connectionSlots::key victim = nullptr;
    ASSERT_TRUE(slots.makeRoom(800, victim));
    EXPECT_EQ(victim, conn(1));
    slots.add(conn(3), 800);
    slots.idle(conn(3), 800);
    // the deadline of an awoken one still runs from its idle start
    EXPECT_EQ(slots.sweep(10700), (std::vector<connectionSlots::key>{conn(0), conn(2)}));
    EXPECT_EQ(slots.sweep(10800), std::vector<connectionSlots::key>{conn(3)});
    (void)slots.sweep(20000);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "W [TEST] test port: closed 2 connections without a complete request (2 after 10 s, 0 to make room)"});
}

TEST(connectionSlots, aFullListenerClosesTheLongestWaitingIncompleteConnection) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "login", 4);
    slots.add(conn(0), 100); // logged in first: never chosen
    slots.complete(conn(0));
    slots.add(conn(1), 300);
    slots.add(conn(2), 200);
    connectionSlots::key victim = nullptr;
    EXPECT_FALSE(slots.makeRoom(400, victim));
    EXPECT_EQ(victim, nullptr);
    slots.add(conn(3), 400);

    static const struct {
        int added;
        int expectedVictim;
    } kRounds[] = {{4, 2}, {5, 1}, {6, 3}, {7, 4}};
    std::int64_t now = 500;
    for (const auto& r : kRounds) {
        ASSERT_TRUE(slots.makeRoom(now, victim)) << r.added;
        EXPECT_EQ(victim, conn(r.expectedVictim)) << r.added;
        slots.add(conn(r.added), now);
        EXPECT_EQ(slots.size(), 4u);
        now += 100;
    }
    EXPECT_TRUE(slots.waiting(conn(7)));
    EXPECT_FALSE(slots.full());
    for (int i : {5, 6, 7}) slots.complete(conn(i));
    EXPECT_TRUE(slots.full());
    EXPECT_FALSE(slots.makeRoom(now, victim));
    EXPECT_EQ(victim, nullptr);
}

// One address holds at most perAddress waiting slots; at the table's cap the
// one to close comes from the address that holds the most. Each round adds
// a connection from an address after evicting the candidate named.
TEST(connectionSlots, aFloodFromOneAddressOnlyEverClosesItsOwnConnections) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "login", 6, 10000, 2);
    struct round {
        int added;
        const char* address;
        int expectedCandidate;  // -1: none
        bool completeAfter;     // the new one logs in at once
    };
    static const round kRounds[] = {
        {0, "dj", -1, false},     // a DJ between its two round trips
        {1, "flood", -1, false},
        {2, "flood", -1, false},
        {3, "flood", 1, false},   // the flood's third takes its own first's place
        {4, "flood", 2, false},
        {5, "b", -1, true},       // logged in: never chosen, holds no waiting slot
        {6, "c", -1, false},
        {7, "d", -1, false},      // six slots: the table is at its cap
        {8, "e", 3, false},       // from the address that holds the most (flood: 3, 4), not the DJ's
        {9, "f", 0, false},       // each holds one: the one that has waited longest
        {10, "g", 4, false},
        {11, "flood", 6, false},
    };
    std::int64_t now = 100;
    for (const round& r : kRounds) {
        SCOPED_TRACE(r.added);
        const connectionSlots::key chosen = slots.candidate(r.address);
        EXPECT_EQ(chosen, r.expectedCandidate < 0 ? nullptr : conn(r.expectedCandidate));
        if (chosen) {
            EXPECT_TRUE(slots.waiting(chosen));  // still there until evicted
            slots.evict(chosen, now);
            EXPECT_FALSE(slots.waiting(chosen));
        }
        EXPECT_FALSE(slots.atCapacity());
        slots.add(conn(r.added), now, r.address);
        if (r.completeAfter) slots.complete(conn(r.added));
        now += 100;
    }
    EXPECT_EQ(slots.size(), 6u);
    // The evictions are counted in the burst's one warning.
    (void)slots.sweep(now + 1000);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "W [TEST] test port: closed 6 connections without a complete login (0 after 10 s, 6 to make room)"});
    // Slots that log in, end or wait again are counted by address as well.
    for (int i : {7, 8, 9, 10, 11}) slots.complete(conn(i));
    EXPECT_TRUE(slots.full());
    slots.restart(conn(11), now);
    EXPECT_FALSE(slots.full());
    EXPECT_EQ(slots.candidate("z"), conn(11));
    slots.remove(conn(11));
    EXPECT_EQ(slots.candidate("z"), nullptr);
    EXPECT_FALSE(slots.atCapacity());
}

TEST(connectionSlots, closuresAreOneWarningPerBurstWithTheirCount) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "request", 2);
    slots.add(conn(0), 0);
    slots.add(conn(1), 100);
    connectionSlots::key victim = nullptr;
    ASSERT_TRUE(slots.makeRoom(200, victim));
    slots.add(conn(2), 200);
    EXPECT_EQ(slots.sweep(10100).size(), 1u); // conn(1)
    // the warning waits for a quiet second, and the owner is woken for it
    EXPECT_EQ(slots.nextWakeMs(), 10200);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(slots.sweep(10200).size(), 1u); // conn(2): the burst goes on
    EXPECT_EQ(slots.nextWakeMs(), 11200);
    EXPECT_TRUE(slots.sweep(11199).empty());
    EXPECT_TRUE(log.entries().empty());
    EXPECT_TRUE(slots.sweep(11200).empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "W [TEST] test port: closed 3 connections without a complete request (2 after 10 s, 1 to make room)"});
    EXPECT_EQ(slots.nextWakeMs(), 0);
}

TEST(connectionSlots, aBurstThatGoesOnIsReportedEveryMinute) {
    testLog::capture log;
    connectionSlots slots(kTestTag, "test port", "request", 1);
    slots.add(conn(0), 0);
    connectionSlots::key victim = nullptr;
    // a client that connects again every half second, for three minutes
    for (std::int64_t now = 500; now <= 180000; now += 500) {
        ASSERT_TRUE(slots.makeRoom(now, victim));
        slots.add(victim == conn(0) ? conn(1) : conn(0), now);
        (void)slots.sweep(now);
    }
    EXPECT_EQ(log.entries().size(), 2u); // at one and two minutes
    (void)slots.sweep(181000);               // the quiet second ends the burst
    const testLog::logLines lines = log.entries();
    ASSERT_EQ(lines.size(), 3u);
    unsigned total = 0;
    for (const testLog::logLine& l : lines) {
        unsigned n = 0;
        ASSERT_EQ(std::sscanf(l.second.c_str(), "[TEST] test port: closed %u", &n), 1) << l.second;
        total += n;
    }
    EXPECT_EQ(total, 360u);
}

} // namespace
