/*
 * Writes one line per level through a tag and compares what the capture holds, then logs through
 * the same tag with no logger in place.
 */
#include "support/logTag.h"

#include <gtest/gtest.h>

#include "common/logCapture.h"

namespace {

constexpr logTag kTestTag{"[TESTTAG]"};

TEST(logTag, eachLevelGivesItsTypeLetterAndTheTaggedText) {
    testLog::capture log;
    kTestTag.error("e");
    kTestTag.warning("w");
    kTestTag.info("i");
    kTestTag.debug("d");
    logText::info("[OTHER] as it is");
    const std::vector<std::string> expected = {"E [TESTTAG] e", "W [TESTTAG] w", "I [TESTTAG] i", "D [TESTTAG] d",
                                               "I [OTHER] as it is"};
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(kTestTag.line("x"), "[TESTTAG] x");
}

TEST(logTag, linesAreDroppedWhileNoLoggerExists) {
    // A logger left over from another test would take the line and leave the dropping unchecked.
    ASSERT_EQ(g_logger, nullptr);
    kTestTag.error("nowhere");  // must not crash
}

} // namespace
