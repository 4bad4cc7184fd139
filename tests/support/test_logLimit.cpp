// The limit on lines a peer causes: one line a second goes out, the rest are
// counted onto the next one, and a burst cut short by the end of its source
// is still summed up.

#include "support/logLimit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/logCapture.h"

namespace {

inline constexpr logTag kTestTag{"[LIMITTEST]"};

using std::chrono::milliseconds;

TEST(LogLimitTest, OneLineASecondWithTheCountOfTheOthers) {
    struct step {
        int atMs;          // time since the first line
        bool admitted;
        const char* note;  // what the admitted line carries
    };
    static const step steps[] = {
        {0, true, ""},
        {1, false, ""},
        {500, false, ""},
        {999, false, ""},
        {1000, true, " (3 more in the last second)"},
        {1500, false, ""},
        {2000, true, " (1 more in the last second)"},
        {9000, true, ""},
        // the clock stepped back: lines go on rather than stop for good
        {5000, true, ""},
        {5001, false, ""},
    };
    logLimit limit;
    const logLimit::clock::time_point start = logLimit::clock::now();
    for (const step& s : steps) {
        SCOPED_TRACE(s.atMs);
        std::string note = "unchanged";
        const bool admitted = limit.admit(start + milliseconds(s.atMs), note);
        EXPECT_EQ(s.admitted, admitted);
        EXPECT_EQ(s.admitted ? std::string(s.note) : std::string("unchanged"), note);
    }
    EXPECT_EQ(1u, limit.heldBack());
    EXPECT_EQ(1u, limit.takeHeldBack());
    EXPECT_EQ(0u, limit.heldBack());
}

TEST(LogLimitTest, AFloodFromManyThreadsLeavesOneLineAndItsCount) {
    testLog::capture log;
    {
        limitedLog limited(kTestTag, std::chrono::hours(1));  // however slow the machine
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&limited] {
                for (int i = 0; i < 2500; ++i) limited.error("Bad frame");
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(1u, log.count("Bad frame"));
    }
    // The end of the source writes the last line held back with the others' count.
    EXPECT_EQ((std::vector<std::string>{"E [LIMITTEST] Bad frame",
                                        "E [LIMITTEST] Bad frame (9998 more in the last second)"}),
              log.lines());
}

TEST(LogLimitTest, TheNextLineCarriesTheCountAndKeepsItsLevel) {
    testLog::capture log;
    {
        limitedLog limited(kTestTag, milliseconds(50));
        EXPECT_TRUE(limited.warning("Sync search"));
        EXPECT_FALSE(limited.warning("Sync search"));
        EXPECT_FALSE(limited.error("Unsupported packet type ff"));
        std::this_thread::sleep_for(milliseconds(60));  // the interval is what is waited for
        EXPECT_TRUE(limited.info("Relaying metadata."));
        // nothing held back: the end adds no line
    }
    EXPECT_EQ((std::vector<std::string>{"W [LIMITTEST] Sync search",
                                        "I [LIMITTEST] Relaying metadata. (2 more in the last second)"}),
              log.lines());
}

// A line that stands for many of its kind (a block of junk read at once)
// counts them all, whether it goes out or is held back.
TEST(LogLimitTest, RepeatsAreCountedAsLinesHeldBack) {
    testLog::capture log;
    {
        limitedLog limited(kTestTag, std::chrono::hours(1));
        EXPECT_TRUE(limited.error("Bad frame", 9));
        EXPECT_FALSE(limited.error("Bad frame", 4));
        EXPECT_FALSE(limited.error("Bad frame"));
    }
    EXPECT_EQ((std::vector<std::string>{"E [LIMITTEST] Bad frame",
                                        "E [LIMITTEST] Bad frame (14 more in the last second)"}),
              log.lines());
    testLog::capture alone;
    {
        limitedLog limited(kTestTag, std::chrono::hours(1));
        EXPECT_TRUE(limited.warning("Sync search", 2));
    }
    EXPECT_EQ((std::vector<std::string>{"W [LIMITTEST] Sync search",
                                        "W [LIMITTEST] Sync search (1 more in the last second)"}),
              alone.lines());
}

} // namespace
