#include "support/stringUtils.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {
typedef std::vector<std::string> strings;
}

TEST(stringUtilsChar, classesFollowTheClassicLocaleAndIgnoreHighBytes) {
    const std::locale& classic = std::locale::classic();
    for (int v = 0; v < 256; ++v) {
        const char c = static_cast<char>(v);
        const bool space = v == ' ' || (v >= '\t' && v <= '\r');
        const bool alpha = (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z');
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
    static const trimIfCase cases[] = {
        {true, true, "a b"},
        {false, true, "  a b"},
        {true, false, "a b  "},
        {false, false, "  a b  "},
    };
    auto spaceOnly = [](char c) { return c == ' '; };
    for (const auto& c : cases) EXPECT_EQ(trimIf("  a b  ", spaceOnly, c.front, c.back), c.expected);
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
        std::vector<uniString::utf8> wide;
        for (const auto& s : c.expected) wide.emplace_back(s);
        EXPECT_EQ(splitNonEmpty(uniString::utf8(c.in), c.delimiter), wide) << c.in;
    }
    EXPECT_EQ(tokenizeIf(" a\tb  c ", [](char c) { return isSpace(c); }), (strings{"a", "b", "c"}));
}

TEST(stringUtilsLower, lowersOnlyAsciiLetters) {
    struct lowerCase {
        std::string in;
        std::string expected;
    };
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
    static const intCase ints[] = {{0, "0"}, {-42, "-42"}, {1234567, "1234567"}, {-9223372036854775807L - 1, "-9223372036854775808"}};
    for (const auto& c : ints) EXPECT_EQ(intToString(c.v), c.expected);

    struct hexCase {
        std::uint16_t v;
        const char* expected;
    };
    static const hexCase hexes[] = {{0, "0"}, {4660, "1234"}, {43981, "abcd"}, {65535, "ffff"}, {15, "f"}};
    for (const auto& c : hexes) EXPECT_EQ(tos(c.v), c.expected);
}

TEST(stringUtilsIdentity, returnsTheSameObject) {
    int x = 5;
    EXPECT_EQ(&identityRef(x), &x);
    const std::string s("a");
    EXPECT_EQ(&identityRef(s), &s);
}

TEST(stringUtilsLoggable, escapesWhatIsNotPrintableAndCutsAt200) {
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
