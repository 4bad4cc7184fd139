// The ban length of "/kickdj" and the API's kickdj: hh:mm:ss read part by
// part as atoi would, without overflowing.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "app/apiFrame.h"

namespace {

TEST(apiDuration, partsCountFromTheLeftAndStopAtTheFirstThatIsNoNumber) {
    struct durationCase {
        const char* text;
        int seconds;
    };
    static const durationCase cases[] = {
        {"00:15:00", 900},
        {"01:00:30", 3630},
        {"1:30", 5400},
        {"10", 36000},
        {"0:0:45", 45},
        {"1:30:", 5400},
        {"1:x:30", 3600},
        {" 2:1", 7260},
        {"", 0},
        {"x", 0},
        {":30", 0},
        {"-1:0:0", -3600},
        {"0:0:59abc", 59},
        {"1:2:3:4", 3723},
        {"99999999999999999999", INT_MAX},
        {"596524:0:0", INT_MAX},
        {"-99999999999:0:0", INT_MIN},
    };
    for (const durationCase& c : cases) EXPECT_EQ(c.seconds, durationSeconds(c.text)) << c.text;
}

} // namespace
