/*
 * Checks which text a stored field may hold and how a refusal is worded. Most cases go to
 * fieldTextFault, which returns an empty string for accepted text and otherwise a phrase giving
 * the reason; checkFieldTextTHROW puts that phrase into an exception that names the field. A
 * separate table covers isBlankText, where empty text counts as blank.
 */
#include "support/fieldText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(fieldText, acceptsOnlyTextThatComesBackUnchanged) {
    struct textCase {
        std::string text;
        const char* fault; // the start of the phrase, or "" when accepted
    };
    static const textCase cases[] = {
        {"", ""},
        {"Morning show", ""},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", ""}, // e acute, euro sign, a 4-byte character
        {"a&b<c>\"'", ""},                                // escaped, not refused
        {"\xC2\xA0", ""},                                 // U+00A0 is the first after the C1 controls
        {"line\nfeed", "holds a control character (0x0A) at byte 4"},
        {"cr\r", "holds a control character (0x0D) at byte 2"},
        {"\ttab", "holds a control character (0x09) at byte 0"},
        {std::string("nul\0x", 5), "holds a control character (0x00) at byte 3"},
        {"\x01", "holds a control character (0x01)"},
        {"del\x7F", "holds a control character (0x7F)"},
        {"c1\xC2\x85", "holds a control character (U+0085) at byte 2"},
        {"Caf\xE9", "is not valid UTF-8 at byte 3"},        // Latin-1
        {"\xC3", "is not valid UTF-8 at byte 0"},           // cut sequence
        {"\xC0\xAF", "is not valid UTF-8"},                 // overlong
        {"\xED\xA0\x80", "is not valid UTF-8"},             // surrogate
        {"\xF4\x90\x80\x80", "is not valid UTF-8"},         // past U+10FFFF
        {"\xEF\xBF\xBE", "holds a character XML cannot hold"},
        {"x\xEF\xBF\xBF", "holds a character XML cannot hold at byte 1"},
    };
    for (const textCase& c : cases) {
        const std::string fault = fieldTextFault(c.text);
        // Compared as a prefix, so a row may leave out the byte offset. An empty expectation
        // matches whatever comes back here, so the next check is the one that catches an unwanted
        // refusal.
        EXPECT_EQ(fault.compare(0, std::string(c.fault).size(), c.fault), 0) << c.text << " -> " << fault;
        EXPECT_EQ(fault.empty(), std::string(c.fault).empty()) << c.text;
    }
}

TEST(fieldText, holdsTheLengthSoTheLineCanBeReadBack) {
    // The limit is inclusive: kMaxFieldBytes bytes pass and one more is refused.
    EXPECT_EQ(fieldTextFault(std::string(kMaxFieldBytes, 'a')), "");
    EXPECT_EQ(fieldTextFault(std::string(kMaxFieldBytes + 1, 'a')),
              "is longer than " + std::to_string(kMaxFieldBytes) + " bytes (" + std::to_string(kMaxFieldBytes + 1) +
                  ")");
    // The second argument replaces the default limit. 24 is the length of the compared phrase, so
    // the actual size in brackets is left out.
    EXPECT_EQ(fieldTextFault(std::string(70000, 'a'), 100).compare(0, 24, "is longer than 100 bytes"), 0);
    // A field at its limit must leave more than 32 bytes of a stored line for the rest of it.
    EXPECT_LT(kMaxFieldBytes + 32, kMaxStoredLineBytes);
}

TEST(fieldText, throwingFormNamesTheField) {
    EXPECT_NO_THROW(checkFieldTextTHROW("name", "ok"));
    try {
        checkFieldTextTHROW("password", "a\nb");
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        // Offsets count from 0, so the newline in "a\nb" is at byte 1.
        EXPECT_STREQ(e.what(), "The field password holds a control character (0x0A) at byte 1");
    }
}

TEST(fieldText, blankTextIsOnlySpacesAndTabs) {
    static const std::pair<const char*, bool> cases[] = {
        {"", true}, {"   ", true}, {" \t ", true}, {" x ", false}, {"http://a", false}};
    for (const auto& c : cases) EXPECT_EQ(isBlankText(c.first), c.second) << '"' << c.first << '"';
}
