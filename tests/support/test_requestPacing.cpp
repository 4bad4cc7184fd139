#include "support/requestPacing.h"

#include <gtest/gtest.h>

#include "common/logCapture.h"
#include "support/logLimit.h"

namespace {

inline constexpr logTag kTestTag{"[TEST]"};

TEST(requestPacing, anAddressPastItsBurstWaitsForItsRateAndOthersDoNot) {
    testLog::capture log;
    limitedLog lines(kTestTag);
    requestPacing pacing(lines, "test port", 10, 5);
    std::int64_t retry = 0;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pacing.admit("192.0.2.7", 1000, retry)) << i;
    EXPECT_FALSE(pacing.admit("192.0.2.7", 1000, retry));
    EXPECT_EQ(retry, 1100); // one request every 100 ms
    EXPECT_TRUE(pacing.admit("192.0.2.8", 1000, retry));
    EXPECT_FALSE(pacing.admit("192.0.2.7", 1099, retry));
    EXPECT_EQ(retry, 1100);
    EXPECT_TRUE(pacing.admit("192.0.2.7", 1100, retry));
    EXPECT_FALSE(pacing.admit("192.0.2.7", 1150, retry));
    // a quiet second gives the whole burst back, not more
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pacing.admit("192.0.2.7", 3000, retry)) << i;
    EXPECT_FALSE(pacing.admit("192.0.2.7", 3000, retry));
    // a clock step backwards gives nothing
    EXPECT_FALSE(pacing.admit("192.0.2.7", 2000, retry));
    // one line when a pacing starts, not one per request held
    EXPECT_EQ(log.lines(), std::vector<std::string>{"W [TEST] test port: requests from 192.0.2.7 held to 10 a second"});
}

TEST(requestPacing, theTableStaysBoundedAndAFullOneSharesOneAllowance) {
    limitedLog lines(kTestTag);
    requestPacing pacing(lines, "test port", 1, 2);
    std::int64_t retry = 0;
    for (std::size_t i = 0; i < requestPacing::kMaxAddresses; ++i)
        ASSERT_TRUE(pacing.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0, retry));
    EXPECT_EQ(pacing.addresses(), requestPacing::kMaxAddresses);
    // every kept one is still paced: newcomers share the spare allowance
    EXPECT_TRUE(pacing.admit("192.0.2.1", 0, retry));
    EXPECT_TRUE(pacing.admit("192.0.2.2", 0, retry));
    EXPECT_FALSE(pacing.admit("192.0.2.3", 0, retry));
    EXPECT_EQ(pacing.addresses(), requestPacing::kMaxAddresses);
    // once theirs are full again, the old ones make room
    EXPECT_TRUE(pacing.admit("192.0.2.3", 10000, retry));
    EXPECT_EQ(pacing.addresses(), 1u);
}

} // namespace
