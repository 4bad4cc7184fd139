/*
 * Pins the results of the string helpers byte by byte, mostly through tables of input and expected
 * output that a loop in each test walks. Where a helper comes in several forms, such as with and
 * without a locale or for different string types, the same row goes to them, so that they cannot
 * drift apart. The later tests turn from single bytes to whole characters: which code points are
 * unsafe to show, how a log line escapes them and how a title loses them. The tests share no state
 * and may run in any order.
 */
#include "support/stringUtils.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {
typedef std::vector<std::string> strings;
}

TEST(stringUtilsChar, classesFollowTheClassicLocaleAndIgnoreHighBytes) {
    const std::locale& classic = std::locale::classic();
    // The counter is an int because a char could never reach 256, and the loop would not end.
    for (int v = 0; v < 256; ++v) {
        // Where char is signed, the values from 128 up become negative here, so the helpers meet
        // negative chars as well; the plain <cctype> functions have undefined behaviour for most
        // of those.
        const char c = static_cast<char>(v);
        const bool space = v == ' ' || (v >= '\t' && v <= '\r');
        const bool alpha = (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z');
        // 'A' is 65 and 'a' is 97, hence the 32; bytes from 128 up are expected back unchanged.
        const char lower = (v >= 'A' && v <= 'Z') ? static_cast<char>(v + 32) : c;
        EXPECT_EQ(isSpace(c), space) << v;
        EXPECT_EQ(isAlpha(c), alpha) << v;
        EXPECT_EQ(toLower(c), lower) << v;
        EXPECT_EQ(isSpace(c, classic), space) << v;
        EXPECT_EQ(isAlpha(c, classic), alpha) << v;
        EXPECT_EQ(toLower(c, classic), lower) << v;
    }
}

TEST(stringUtilsTrim, removesWhiteSpaceAtBothEnds) {
    struct trimCase {
        std::string in;
        std::string expected;
    };
    // The literals are split after \xA0 because a hex escape takes every hex digit that follows,
    // and 'a' is one. The row with the zero byte passes its length, 5, since a string built from a
    // bare literal would end at that byte.
    static const trimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"\t\n", ""},
        {" a b ", "a b"},
        {"\r\n\v\fx\t", "x"},
        {"\xA0" "a\xA0", "\xA0" "a\xA0"},  // 0xA0 is not white space
        {"abc", "abc"},
        {std::string(" a\0b ", 5), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.expected) << '"' << c.in << '"';
        EXPECT_EQ(trimCopy(c.in), c.expected);
    }
}

TEST(stringUtilsTrim, trimIfHonoursEachSide) {
    struct trimIfCase {
        bool front;
        bool back;
        std::string expected;
    };
    // The text has two blanks on each side, so a row shows which side was left alone: front false
    // and back true keeps the leading two and gives "  a b".
    static const trimIfCase cases[] = {
        {true, true, "a b"},
        {false, true, "  a b"},
        {true, false, "a b  "},
        {false, false, "  a b  "},
    };
    auto spaceOnly = [](char c) { return c == ' '; };
    for (const auto& c : cases) EXPECT_EQ(trimIf("  a b  ", spaceOnly, c.front, c.back), c.expected);
    // When every character matches, the run at the one enabled side is the whole string, so
    // nothing is left although the other side is switched off.
    EXPECT_EQ(trimIf("xxxx", [](char c) { return c == 'x'; }, false, true), "");
    EXPECT_EQ(trimIf("xxxx", [](char c) { return c == 'x'; }, true, false), "");
    EXPECT_EQ(trimIf("", spaceOnly, true, true), "");
}

TEST(stringUtilsTokenize, dropsEmptyTokens) {
    struct tokenizeCase {
        std::string in;
        char delimiter;
        strings expected;
    };
    // The path row has four slashes and so five pieces, three of them empty: before the first
    // slash, between the double ones and after the last. Only "eventlist" and "event" remain.
    static const tokenizeCase cases[] = {
        {"", ',', {}},
        {",,,", ',', {}},
        {"a,,b", ',', {"a", "b"}},
        {",a,b,", ',', {"a", "b"}},
        {"a", ',', {"a"}},
        {"/eventlist//event/", '/', {"eventlist", "event"}},
        {"a b", ',', {"a b"}},
        {"\xC3\xA9/x", '/', {"\xC3\xA9", "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenize(c.in, c.delimiter), c.expected) << c.in;
        EXPECT_EQ(splitNonEmpty(c.in, c.delimiter), c.expected) << c.in;
        EXPECT_EQ(splitNonEmpty(c.in.c_str(), c.delimiter), c.expected) << c.in;
        // The utf8 overload returns a vector of another element type, so the expected tokens are
        // converted one by one before the comparison.
        std::vector<uniString::utf8> wide;
        for (const auto& s : c.expected) wide.emplace_back(s);
        EXPECT_EQ(splitNonEmpty(uniString::utf8(c.in), c.delimiter), wide) << c.in;
    }
    // The two blanks between b and c enclose an empty token, which is dropped just like those at
    // the ends.
    EXPECT_EQ(tokenizeIf(" a\tb  c ", [](char c) { return isSpace(c); }), (strings{"a", "b", "c"}));
}

TEST(stringUtilsLower, lowersOnlyAsciiLetters) {
    struct lowerCase {
        std::string in;
        std::string expected;
    };
    // The neighbours are 64, 91, 96 and 123. A range that began one too early would turn '@' (64)
    // into '`' (96). The byte 0xC3 is itself a capital letter in Latin-1; lowering it to 0xE3
    // would break the UTF-8 sequence.
    static const lowerCase cases[] = {
        {"AbC-9", "abc-9"},
        {"\xC3\x84MP", "\xC3\x84mp"},  // a UTF-8 capital umlaut stays as it is
        {"", ""},
        {"NONE", "none"},
        {"@[`{", "@[`{"},  // neighbours of the letter ranges
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toLower(c.in), c.expected);
        EXPECT_EQ(toLowerCopy(c.in), c.expected);
    }
}

TEST(stringUtilsNumbers, decimalAndHexText) {
    struct intCase {
        long v;
        const char* expected;
    };
    // The lowest value is written as a subtraction because its digits alone do not fit a signed
    // 64-bit long. It has no positive counterpart, so a conversion that negates first would
    // overflow.
    static const intCase ints[] = {{0, "0"}, {-42, "-42"}, {1234567, "1234567"}, {-9223372036854775807L - 1, "-9223372036854775808"}};
    for (const auto& c : ints) EXPECT_EQ(intToString(c.v), c.expected);

    struct hexCase {
        std::uint16_t v;
        const char* expected;
    };
    // Digits are lower case and not padded: 4660 is 1*4096 + 2*256 + 3*16 + 4, so "1234", while 15
    // gives "f" and not "000f".
    static const hexCase hexes[] = {{0, "0"}, {4660, "1234"}, {43981, "abcd"}, {65535, "ffff"}, {15, "f"}};
    for (const auto& c : hexes) EXPECT_EQ(tos(c.v), c.expected);
}

TEST(stringUtilsIdentity, returnsTheSameObject) {
    int x = 5;
    // Addresses are compared because a copy would have an equal value and go unnoticed.
    EXPECT_EQ(&identityRef(x), &x);
    const std::string s("a");
    EXPECT_EQ(&identityRef(s), &s);
}

// The limit counts the bytes written, not those read: 198 letters and \x01 are 199 bytes of input,
// but the four-byte escape would make 202, so the text is cut. With 196 letters the escape ends at
// exactly 200 and stays. The dots come on top of the limit.
TEST(stringUtilsLoggable, escapesWhatIsNotPrintableAndCutsAt200) {
    // A backslash in the input is doubled, so that text which merely looks like an escape can be
    // told from a real one.
    static const struct {
        std::string raw;
        std::string logged;
    } cases[] = {
        {"invalid password", "invalid password"},
        {"", ""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
        {"\x7F\x80\xFF", "\\x7F\\x80\\xFF"},
        // Well-formed UTF-8 shows as it is; C1 controls, broken sequences and
        // the characters that reorder or break a line on a terminal do not.
        {"Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"a\xC2\x85" "b", "a\\xC2\\x85b"},
        {"\xC3(", "\\xC3("},
        {"\xE2\x80\xAE" "evil", "\\xE2\\x80\\xAEevil"},
        {"x\xE2\x80\xA8y", "x\\xE2\\x80\\xA8y"},
        // The implicit bidi marks, the Arabic letter mark and the zero-width characters.
        {"a\xE2\x80\x8E" "b\xE2\x80\x8F", "a\\xE2\\x80\\x8Eb\\xE2\\x80\\x8F"},
        {"\xD8\x9C" "x", "\\xD8\\x9Cx"},
        {"z\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D", "z\\xE2\\x80\\x8B\\xE2\\x80\\x8C\\xE2\\x80\\x8D"},
        {"\xE2\x81\xA0\xEF\xBB\xBF" "q", "\\xE2\\x81\\xA0\\xEF\\xBB\\xBFq"},
        {"\xE2\x81\xA6i\xE2\x81\xA9", "\\xE2\\x81\\xA6i\\xE2\\x81\\xA9"},
        // Their neighbours are letters and stay.
        {"\xE2\x80\x90\xE2\x80\xAF\xD8\x9B", "\xE2\x80\x90\xE2\x80\xAF\xD8\x9B"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate is no character
        {std::string(198, 'a') + "\xC3\xA9", std::string(198, 'a') + "\xC3\xA9"},
        {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a') + "..."},
        {"back\\slash", "back\\\\slash"},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "..."},
        // An escape that would cross the limit is left out whole.
        {std::string(198, 'a') + "\x01", std::string(198, 'a') + "..."},
        {std::string(196, 'a') + "\x01", std::string(196, 'a') + "\\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(loggableText(c.raw), c.logged) << c.raw;
}

// Every character of Unicode's Bidi_Control set and the zero-width ones is
// invisible; the controls and separators break a line; their neighbours are none.
TEST(stringUtilsUnsafe, theCharactersThatMustNotShowAsTheyAre) {
    static const std::uint32_t controls[] = {0x00, 0x09, 0x0A, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9F, 0x2028, 0x2029};
    static const std::uint32_t invisible[] = {0x061C, 0x180E, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A,
                                              0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2064, 0x2066,
                                              0x2067, 0x2068, 0x2069, 0xFEFF};
    // Many of these sit right beside an entry above, such as 0x061B and 0x061D around 0x061C, or
    // 0x2065 between 0x2064 and 0x2066, so a range that is one too wide fails here.
    static const std::uint32_t shown[] = {0x20, 0x41, 0x7E, 0xA0, 0xE9, 0x061B, 0x061D, 0x200A, 0x2010, 0x2027,
                                          0x202F, 0x2065, 0x206A, 0xFEFE, 0xFFFD, 0x1F3B5};
    for (std::uint32_t c : controls) EXPECT_EQ(unsafeText::controlCharacter, unsafeCharacter(c)) << std::hex << c;
    for (std::uint32_t c : invisible) EXPECT_EQ(unsafeText::invisibleCharacter, unsafeCharacter(c)) << std::hex << c;
    for (std::uint32_t c : shown) EXPECT_EQ(unsafeText::none, unsafeCharacter(c)) << std::hex << c;
}

TEST(stringUtilsUnsafe, aTitleLosesItsControlsAndInvisibleCharacters) {
    // A control becomes one space per character, not per byte: the two bytes C2 85 and the three
    // bytes E2 80 A8 give one space each. Invisible characters vanish without a space. Of a
    // terminal sequence only the escape byte is replaced, and its "[31m" stays as plain text.
    static const struct {
        std::string raw;
        std::string title;
    } cases[] = {
        {"Artist - Song", "Artist - Song"},
        {"", ""},
        {"line\nbreak\ttab\r", "line break tab "},
        {"\x1B[31mred\x1B[0m", " [31mred [0m"},
        {"\xE2\x80\xAE" "reversed", "reversed"},
        {"a\xE2\x80\x8E" "b\xE2\x80\x8B" "c\xEF\xBB\xBF", "abc"},
        {"x\xC2\x85y\xE2\x80\xA8z", "x y z"},
        // Letters stay, whatever their script or encoding.
        {"Jos\xC3\xA9 \xF0\x9F\x8E\xB5", "Jos\xC3\xA9 \xF0\x9F\x8E\xB5"},
        {"Beyonc\xE9", "Beyonc\xE9"},
        {std::string("a\0b", 3), "a b"},
    };
    // The raw text goes through loggableText so that a failure does not send its control
    // characters to the terminal.
    for (const auto& c : cases) EXPECT_EQ(c.title, withoutControls(c.raw)) << loggableText(c.raw);
}
