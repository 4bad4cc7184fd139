// The pacing of the version-2 broadcaster: how many audio bytes it may frame
// at a time, and how long it waits when it may frame none.

#include <gtest/gtest.h>

#include "output/hlx2Broadcaster.h"

TEST(hlx2Pacing, creditAndWaitFollowTheBitRate)
{
    static const struct {
        std::int64_t elapsedMs;
        std::uint64_t framed;
        double measuredRate;
        int bitRate;
        std::uint64_t credit;
        std::int64_t waitMs;  // 0 with credit
    } kCases[] = {
        // 96 kbit/s, not measured yet: 12000 bytes due after a second; a third of a second is the least piece.
        {1000, 0, -1.0, 96000, 12000, 0},
        {1000, 8000, -1.0, 96000, 4000, 0},
        // 2000 bytes of credit are below the 4000 of a third of a second: none, and the wait
        // until 10000 + 4000 are due (1166.7 ms after the start).
        {1000, 10000, -1.0, 96000, 0, 167},
        {0, 0, -1.0, 96000, 0, 334},
        // The measured rate wins over the configured one.
        {1000, 0, 192000.0, 96000, 24000, 0},
    };
    for (const auto& c : kCases) {
        std::int64_t waitMs = -7;
        EXPECT_EQ(c.credit, hlx2::creditWait(1000000 + c.elapsedMs, 1000000, c.framed, c.measuredRate, c.bitRate, waitMs))
            << c.elapsedMs << " " << c.framed;
        EXPECT_EQ(c.waitMs, waitMs) << c.elapsedMs << " " << c.framed;
    }
}
