// The display-title pattern: field codes, station codes, brackets that depend
// on the field before them, and escapes.

#include "metadata/displayTitle.h"

#include <gtest/gtest.h>

#include "common/configFile.h"
#include "config/config.h"

namespace {

// The first five texts after the pattern describe the track. The station's genre, name and address
// are fixed in the test call, so %G prints the row's genre and %g prints "Jazz".
struct titleCase {
    const char* pattern;
    const char* artist;
    const char* album;
    const char* title;
    const char* year;
    const char* genre;
    const char* expected;
};

// A bracket's own content does not decide whether it is shown. With title "T", no album and year
// "1999", "%N[ (%A)][ %Y]" shows " ()" because %N has text, and drops the year because %A is
// empty. A bracket with no field before it, as in "[start]%N", is dropped.
static const titleCase kTitles[] = {
    {"%R[ - ]%N", "A", "", "T", "", "", "A - T"},
    {"%R[ - ]%N", "", "", "T", "", "", "T"},
    {"%R[ - ]%N", "A", "", "", "", "", "A - "},
    {"%R[ - ]%N", "", "", "", "", "", ""},
    {"%t: %R[ - ]%N", "A", "", "T", "", "", "Radio: A - T"},
    {"%%R", "A", "", "", "", "", "%R"},
    {"%x", "A", "", "", "", "", "x"},
    {"100%", "A", "", "", "", "", "100"},
    {"RANYG", "a", "b", "c", "d", "e", "RANYG"},
    {"gtu", "a", "", "", "", "", "gtu"},
    {"[start]%N", "", "", "T", "", "", "T"},
    {"%N[ (%A)][ %Y]", "", "Alb", "T", "1999", "", "T (Alb) 1999"},
    // Each bracket looks at the field just before it, not at the one inside.
    {"%N[ (%A)][ %Y]", "", "", "T", "1999", "", "T ()"},
    {"%N[ (%A)][ %Y]", "", "", "", "1999", "", ""},
    {"%R[ / %A][ / %N]", "A", "", "T", "", "", "A / "},
    {"%G/%g/%u/%Y", "", "", "", "2001", "Rock", "Rock/Jazz/http://radio.example//2001"},
    {"[%R]%N", "A", "", "T", "", "", "T"},
    {"%R[x]]y", "A", "", "", "", "", "Axy"},
    {"%R[%%]", "A", "", "", "", "", "A%"},
};

TEST(displayTitle, patternCodesAndBrackets) {
    for (const auto& k : kTitles) {
        SCOPED_TRACE(k.pattern);
        EXPECT_EQ(formatDisplayTitle(k.pattern, k.artist, k.album, k.title, k.year, k.genre, "Jazz", "Radio",
                                     "http://radio.example/"),
                  k.expected);
    }
}

// Default options around each test.
class displayTitleOptions : public ::testing::Test {
protected:
    // g_config is shared between tests, so options loaded by one would otherwise change the
    // defaults another relies on.
    void SetUp() override { g_config.reset(); }
    void TearDown() override { g_config.reset(); }
};

TEST_F(displayTitleOptions, readsThePatternAndStationFieldsFromTheOptions) {
    // This shorter form takes its pattern from the options; by default the album "B" does not
    // appear.
    EXPECT_EQ(formatDisplayTitle("A", "B", "T", "", ""), "A - T");
    testConfig::loadOptions("log=0\ndisplaymetadatapattern=%t: %N [%A]\nstreamtitle=Night\ngenre=Ambient");
    EXPECT_EQ(formatDisplayTitle("A", "B", "T", "", ""), "Night: T B");
}

} // namespace
