#include "support/urlCoding.h"

#include <gtest/gtest.h>

#include <stdexcept>

using uniString::utf8;

namespace {

utf8 raw(const std::string& s) { return utf8(s); }

std::string strictError(const std::string& text) {
    try {
        urlDecodeStrict(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

std::string b64(const std::string& data) {
    std::string out;
    base64Encode(data.data(), data.size(), out);
    return out;
}

}  // namespace

TEST(urlBytes, percentFormsOfEveryByte) {
    for (int v = 0; v < 256; ++v) {
        const std::string enc = percentEncodeByte(static_cast<std::uint8_t>(v));
        char expected[4];
        std::snprintf(expected, sizeof expected, "%%%02X", v);
        EXPECT_EQ(enc, expected);
        EXPECT_EQ(percentDecodeByte(enc), v);
        std::string lower = enc;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(percentDecodeByte(lower), v);
    }
    static const char* const notEscapes[] = {"", "%", "%4", "%4g", "%zz", "41", "%+1", "% 1", "%-1", "%411", "x41"};
    for (const char* t : notEscapes) EXPECT_EQ(percentDecodeByte(t), -1) << t;
}

TEST(urlSets, membersAreExactlyTheListedCharacters) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct setCase {
        const urlCharSet* set;
        std::string members;
    };
    const setCase cases[] = {
        {&urlUnreserved3986, letters + "-_.~"},
        {&urlUnreserved, letters + "-_.!~*'()"},
        {&urlUnsafe, std::string(" <>#%\"{}|\\^[]`") + ";/?:@&=+$,"},
    };
    for (const auto& c : cases) {
        for (int v = 0; v < 256; ++v) {
            const bool listed = c.members.find(static_cast<char>(v)) != std::string::npos;
            EXPECT_EQ(c.set->contains(static_cast<std::uint8_t>(v)), listed) << c.members << " byte " << v;
        }
    }
    EXPECT_EQ(std::string(" <>#%\"{}|\\^[]`").size(), 14u);
}

TEST(urlEscaping, rulesAndSets) {
    struct escapeCase {
        utf8 in;
        std::string (*fn)(const utf8&);
        std::string expected;
    };
    auto unreserved = [](const utf8& t) { return urlEscapeUnreserved(t); };
    auto unsafe = [](const utf8& t) { return urlEscapeUnsafe(t.toStdString()); };
    const escapeCase cases[] = {
        {raw("a b~"), unreserved, "a%20b~"},
        {raw("\xC3\xA9"), unreserved, "%C3%A9"},
        {raw("A-z_0.9"), unreserved, "A-z_0.9"},
        {raw("!*'()/?&=+%"), unreserved, "%21%2A%27%28%29%2F%3F%26%3D%2B%25"},
        {raw(""), unreserved, ""},
        {raw("a b&c"), unsafe, "a%20b%26c"},
        {raw("<>#%\"{}|\\^[]`"), unsafe, "%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {raw(";/?:@&=+$,"), unsafe, "%3B%2F%3F%3A%40%26%3D%2B%24%2C"},
        {raw("~!*'()-_.az09"), unsafe, "~!*'()-_.az09"},
        {raw("\xC3\xA9"), unsafe, "\xC3\xA9"},  // bytes 0x80-0xFF are copied
        // control bytes are encoded so that no CR/LF reaches a request line
        {raw("a\r\nb\t\x7F"), unsafe, "a%0D%0Ab%09%7F"},
        {utf8(std::string("\0", 1)), unsafe, "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.expected) << c.in;

    EXPECT_EQ(escapeUnlessIn('a', urlUnreserved), "a");
    EXPECT_EQ(escapeUnlessIn(' ', urlUnreserved), "%20");
    EXPECT_EQ(escapeIfIn(' ', urlUnsafe), "%20");
    EXPECT_EQ(escapeIfIn('a', urlUnsafe), "a");
    EXPECT_EQ(urlEscape(std::string("a b"), urlUnreserved, escapeUnlessIn), "a%20b");
    EXPECT_EQ(urlEscape(raw("a b"), urlUnsafe, escapeIfIn), "a%20b");
}

TEST(urlComposition, queryPathAuthority) {
    EXPECT_EQ(urlQueryPair(queryPair("q", "")), "q");
    EXPECT_EQ(urlQueryPair(queryPair("q", "a b&c")), "q=a%20b%26c");
    EXPECT_EQ(urlQueryPair(queryPair("k=", "=")), "k%3D=%3D");
    EXPECT_EQ(urlQueryString({}), "");
    EXPECT_EQ(urlQueryString({{"a", "1"}, {"b", ""}, {"a", "2"}}), "a=1&b&a=2");

    urlComponents url;
    url.scheme = "http";
    url.host = "example.net";
    url.path = "/a b/c";
    EXPECT_EQ(urlPathAndQuery(url), "/a%20b/c");
    url.query = {{"x", "1"}};
    EXPECT_EQ(urlPathAndQuery(url), "/a%20b/c?x=1");
    EXPECT_EQ(urlAuthority(url), "example.net");
    EXPECT_EQ(urlToString(url), "http://example.net/a%20b/c?x=1");

    url.port = "8000";
    url.userInfo = "us er:p@ss;&=+$,";
    url.path = "/;:@&=+$,!*'()~?#\xC3\xA9";
    url.query.clear();
    EXPECT_EQ(urlAuthority(url), "us%20er:p%40ss;&=+$,@example.net:8000");
    EXPECT_EQ(urlPathAndQuery(url), "/;:@&=+$,!*'()~%3F%23%C3%A9");
    EXPECT_EQ(urlToString(url), "http://us%20er:p%40ss;&=+$,@example.net:8000/;:@&=+$,!*'()~%3F%23%C3%A9");
}

TEST(urlDecoding, lenient) {
    struct decodeCase {
        std::string in;
        utf8 expected;
    };
    static const decodeCase cases[] = {
        {"a%20b", raw("a b")},
        {"a+b", raw("a+b")},
        {"%41%4a", raw("AJ")},
        {"100%", raw("100%")},
        {"%zz", raw("%zz")},
        {"%4g1", raw("%4g1")},
        {"%%41", raw("%%41")},
        {"%ZZ%41", raw("%ZZA")},
        {"%4", raw("%4")},
        {"%c3%A9", raw("\xC3\xA9")},
        {"%00x", utf8(std::string("\0x", 2))},
        {"%FF", raw("\xFF")},  // no validation of the result
        {"", raw("")},
    };
    for (const auto& c : cases) EXPECT_EQ(urlDecode(c.in), c.expected) << c.in;
}

TEST(urlDecoding, strict) {
    struct strictCase {
        std::string in;
        std::string expected;
    };
    static const strictCase good[] = {
        {"a+b%21", "a b!"},
        {"%41%4a", "AJ"},
        {"++", "  "},
        {"%2B", "+"},
        {"", ""},
        {"%00", std::string("\0", 1)},
    };
    for (const auto& c : good) EXPECT_EQ(urlDecodeStrict(c.in), c.expected) << c.in;

    static const strictCase bad[] = {
        {"x%4g", "Bad data encoding. Expected hex digit at position 3"},
        {"%g1", "Bad data encoding. Expected hex digit at position 1"},
        {"a%g", "Bad data encoding. Expected hex digit at position 2"},
        {"ab%4", "Bad data encoding. Incomplete escape sequence at position 4"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
        {"%", "Bad data encoding. Incomplete escape sequence at position 1"},
        {"%41%%41", "Bad data encoding. Expected hex digit at position 4"},
    };
    for (const auto& c : bad) EXPECT_EQ(strictError(c.in), c.expected) << c.in;
}

TEST(urlQuery, splitsIntoOrderedDecodedPairs) {
    struct queryCase {
        std::string in;
        queryList expected;
    };
    static const queryCase cases[] = {
        {"a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"x=a%3Db=c", {{"x", "a=b=c"}}},
        {"k=a+b", {{"k", "a+b"}}},
        {"", {}},
        {"a=1&", {{"a", "1"}}},
        {"&a", {{"", ""}, {"a", ""}}},
        {"&", {{"", ""}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"%26=%3D&op=next%20track", {{"&", "="}, {"op", "next track"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseQueryString(c.in), c.expected) << c.in;
        queryList out = {{"stale", "entry"}};
        parseQueryString(c.in, out);
        EXPECT_EQ(out, c.expected) << c.in;
    }
    EXPECT_EQ(parseQueryPair("a=b=c"), queryPair("a", "b=c"));
    EXPECT_EQ(parseQueryPair("a%20b"), queryPair("a b", ""));
}

TEST(urlBase64, rfc4648VectorsAndHighBytes) {
    struct b64Case {
        std::string in;
        std::string expected;
    };
    static const b64Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFF\xFF", "////"},
        {"\xFB\xFF", "+/8="},
        {"\x80", "gA=="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"a\xE9z", "Yel6"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) EXPECT_EQ(b64(c.in), c.expected) << c.in;

    // Appends to what is there; no line breaks however long the input.
    std::string out = "Basic ";
    base64Encode("ab", 2, out);
    EXPECT_EQ(out, "Basic YWI=");
    const std::string longInput(300, '\xA5');
    const std::string encoded = b64(longInput);
    EXPECT_EQ(encoded.size(), 400u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    out = "x";
    base64Encode(nullptr, 0, out);
    EXPECT_EQ(out, "x");
}
