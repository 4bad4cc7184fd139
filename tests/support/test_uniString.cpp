#include "support/uniString.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

using namespace uniString;

namespace {

utf8 bytes(std::initializer_list<int> b) {
    utf8 r;
    for (int v : b) r.push_back(static_cast<std::uint8_t>(v));
    return r;
}

utf16 units(std::initializer_list<int> u) {
    utf16 r;
    for (int v : u) r.push_back(static_cast<std::uint16_t>(v));
    return r;
}

utf32 cps(std::initializer_list<std::uint32_t> c) {
    utf32 r;
    for (std::uint32_t v : c) r.push_back(v);
    return r;
}

std::uint16_t sw(std::uint16_t u) { return static_cast<std::uint16_t>((u >> 8) | (u << 8)); }

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const badUnicodeData& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// ---- UTF-8 decoding ----

struct utf8DecodeCase {
    utf8 in;
    utf32 expected;
};

TEST(uniStringUtf8, decodesValidInput) {
    static const utf8DecodeCase cases[] = {
        {bytes({}), cps({})},
        {bytes({0x41, 0x62}), cps({0x41, 0x62})},
        {bytes({0xC3, 0xA9}), cps({0xE9})},
        {bytes({0xEF, 0xBB, 0xBF, 0x41}), cps({0x41})},           // leading BOM dropped
        {bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), cps({0x41, 0x42})},  // and anywhere else
        {bytes({0xE2, 0x82, 0xAC}), cps({0x20AC})},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), cps({0x1F600})},
        {bytes({0xC0, 0x80}), cps({0})},                          // overlong form accepted
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), cps({0x10FFFF})},
        {bytes({0xED, 0x9F, 0xBF}), cps({0xD7FF})},
        {bytes({0xEE, 0x80, 0x80}), cps({0xE000})},
        {bytes({0x00, 0x41}), cps({0x00, 0x41})},                 // NUL is a character here
    };
    for (const auto& c : cases) {
        utf32 out;
        utf32FromUtf8(out, c.in, false);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(utf32(c.in, false), c.expected);
        EXPECT_NO_THROW(validateUtf8(c.in, false));
    }
}

TEST(uniStringUtf8, sequencesThatAreNoCharacterBecomeReplacements) {
    static const utf8DecodeCase cases[] = {
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), cps({0xFFFD})},        // five bytes
        {bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF}), cps({0xFFFD})},
        {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), cps({0xFFFD})},  // six bytes
        {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), cps({0xFFFD})},
        {bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}), cps({0xFFFD})},
        {bytes({0xED, 0xA0, 0x80}), cps({0xFFFD})},                    // surrogates
        {bytes({0xED, 0xBF, 0xBF}), cps({0xFFFD})},
        {bytes({0xF4, 0x90, 0x80, 0x80}), cps({0xFFFD})},              // past U+10FFFF
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), cps({0xFFFD})},
        // Each bad sequence is one replacement; what is around it stays.
        {bytes({'a', 0xF8, 0x88, 0x80, 0x80, 0x80, 'b', 0xED, 0xA0, 0x80, 0xC3, 0xA9}),
         cps({'a', 0xFFFD, 'b', 0xFFFD, 0xE9})},
    };
    for (const auto& c : cases) {
        utf32 out;
        utf32FromUtf8(out, c.in, false);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(utf32(c.in, false), c.expected);
        EXPECT_EQ(utf8FromUtf32(out, false), utf8FromUtf32(c.expected, false));
    }
}

struct utf8ErrorCase {
    utf8 in;
    const char* message;
};

TEST(uniStringUtf8, reportsBadInput) {
    static const utf8ErrorCase cases[] = {
        {bytes({0x80}), "Bad UTF-8 code (80) at position 0"},
        {bytes({0xBF}), "Bad UTF-8 code (bf) at position 0"},
        {bytes({0xFF}), "Bad UTF-8 code (ff) at position 0"},
        {bytes({0xC3, 0x41}), "Bad UTF-8 code (41) at position 1"},
        {bytes({0xC3}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xF0, 0x9F, 0x98}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xE2, 0x28, 0xA1}), "Bad UTF-8 code (28) at position 1"},
        // position in hexadecimal: byte C3 at 9, then A at 10
        {bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', 0xC3, 'A'}), "Bad UTF-8 code (41) at position a"},
        {bytes({'a', 'b', 0xC3, 0xA9, 0xA9}), "Bad UTF-8 code (a9) at position 4"},
    };
    for (const auto& c : cases) {
        const utf32 before = cps({'k', 'e', 'e', 'p'});
        utf32 out = before;
        EXPECT_EQ(errorOf([&] { utf32FromUtf8(out, c.in, false); }), c.message);
        EXPECT_EQ(out, before) << "a failed decode must leave its target unchanged";
        EXPECT_EQ(errorOf([&] { utf32 x(c.in, false); }), c.message);
        EXPECT_EQ(errorOf([&] { validateUtf8(c.in, false); }), c.message);
    }
}

TEST(uniStringUtf8, allowIncompleteStopsAtCutSequence) {
    utf32 out;
    utf32FromUtf8(out, bytes({0x41, 0xE2, 0x82}), true);
    EXPECT_EQ(out, cps({0x41}));
    EXPECT_NO_THROW(validateUtf8(bytes({0x41, 0xC3}), true));
    // Bad bytes are still refused.
    EXPECT_EQ(errorOf([&] { utf32FromUtf8(out, bytes({0x80}), true); }), "Bad UTF-8 code (80) at position 0");
}

TEST(uniStringUtf8, everyInputFormDecodesTheSame) {
    const char text[] = "caf\xC3\xA9";
    const auto* u8p = reinterpret_cast<const std::uint8_t*>(text);
    const utf32 expected = cps({'c', 'a', 'f', 0xE9});
    utf32 out;
    utf32FromUtf8Bytes(out, u8p, 5, false);
    EXPECT_EQ(out, expected);
    utf32FromUtf8Bytes(out, u8p, false);
    EXPECT_EQ(out, expected);
    utf32FromUtf8Bytes(out, text, 5, false);
    EXPECT_EQ(out, expected);
    utf32FromUtf8Bytes(out, text, false);
    EXPECT_EQ(out, expected);
    utf32FromUtf8(out, std::string(text), false);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(utf32(u8p, 5, false), expected);
    EXPECT_EQ(utf32(u8p, false), expected);
    EXPECT_EQ(utf32(text, 5, false), expected);
    EXPECT_EQ(utf32(text, false), expected);
    EXPECT_EQ(utf32(std::string(text), false), expected);
    // Counted forms stop at the count, past any NUL.
    utf32FromUtf8Bytes(out, "a\0b", 3, false);
    EXPECT_EQ(out, cps({'a', 0, 'b'}));
    utf32FromUtf8Bytes(out, static_cast<const char*>(nullptr), false);
    EXPECT_TRUE(out.empty());
}

// ---- UTF-8 encoding ----

TEST(uniStringUtf8, encodesCodePoints) {
    struct encodeCase {
        std::uint32_t cp;
        utf8 expected;
    };
    static const encodeCase cases[] = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0xE9, bytes({0xC3, 0xA9})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
        {0x1FFFFF, bytes({0xF7, 0xBF, 0xBF, 0xBF})},
        {0x200000, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {0x3FFFFFF, bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
        {0x4000000, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {0x7FFFFFFF, bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {0x80000000u, bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {0xFFFFFFFFu, bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
    };
    for (const auto& c : cases) {
        const utf32 in = cps({c.cp});
        EXPECT_EQ(utf8FromUtf32(in, false), c.expected) << std::hex << c.cp;
        std::string narrow;
        utf8BytesFromUtf32(in, narrow, false);
        EXPECT_EQ(utf8(narrow), c.expected);
        // And back: every character survives the round trip; what is none
        // (a surrogate, a value past U+10FFFF) comes back as U+FFFD.
        const bool character = c.cp <= 0x10FFFF && !(c.cp >= 0xD800 && c.cp <= 0xDFFF);
        EXPECT_EQ(utf32(c.expected, false), character ? in : cps({0xFFFD})) << std::hex << c.cp;
    }
}

TEST(uniStringUtf8, leadingBomAndAssignmentForms) {
    EXPECT_EQ(utf8FromUtf32(utf32(), true), bytes({0xEF, 0xBB, 0xBF}));
    EXPECT_EQ(utf8FromUtf32(cps({'A'}), true), bytes({0xEF, 0xBB, 0xBF, 'A'}));
    utf8 out("old");
    utf8FromUtf32(cps({'x'}), out, false);
    EXPECT_EQ(out, "x");
    std::string s = "old";
    utf8BytesFromUtf32(cps({'y'}), s, true);
    EXPECT_EQ(s, "\xEF\xBB\xBFy");
}

// ---- UTF-16 ----

TEST(uniStringUtf16, decodesPairsAndByteOrderMarks) {
    struct utf16Case {
        utf16 in;
        bool nativeOrder;
        utf32 expected;
    };
    static const utf16Case cases[] = {
        {units({}), true, cps({})},
        {units({0x0041, 0x00E9}), true, cps({0x41, 0xE9})},
        {units({0xD83D, 0xDE00}), true, cps({0x1F600})},
        {units({sw(0xD83D), sw(0xDE00)}), false, cps({0x1F600})},
        {units({0xFFFE, sw(0xD83D), sw(0xDE00)}), true, cps({0x1F600})},
        {units({0xFEFF, 0x0041}), false, cps({0x41})},
        // a stored FEFF in the middle switches back to host order
        {units({0xFFFE, sw(0x0041), 0xFEFF, 0x0042}), true, cps({0x41, 0x42})},
        {units({sw(0x0041), 0xFEFF, 0x0042, 0xFFFE, sw(0x0043)}), false, cps({0x41, 0x42, 0x43})},
        {units({0xDBFF, 0xDFFF}), true, cps({0x10FFFF})},
        {units({0xFFFF, 0xE000}), true, cps({0xFFFF, 0xE000})},
    };
    for (const auto& c : cases) {
        utf32 out;
        utf32FromUtf16(out, c.in, c.nativeOrder, false);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(utf32(c.in, c.nativeOrder, false), c.expected);
        EXPECT_EQ(utf32(c.in.data(), c.in.size(), c.nativeOrder, false), c.expected);
    }
}

TEST(uniStringUtf16, reportsBadInput) {
    struct utf16Error {
        utf16 in;
        bool nativeOrder;
        const char* message;
    };
    static const utf16Error cases[] = {
        {units({0xDC00}), true, "Bad UTF-16 code (dc00) at position 0"},
        {units({0xD800, 0x0041}), true, "Bad UTF-16 code (41) at position 1"},
        {units({0x0041, 0xD800}), true, "Bad UTF-16 data. Ending sequence is incomplete"},
        // order-corrected unit in the message; marks count as positions
        {units({0xFFFE, sw(0x41), sw(0xDFFF)}), true, "Bad UTF-16 code (dfff) at position 2"},
        {units({sw(0xD800), sw(0xD800)}), false, "Bad UTF-16 code (d800) at position 1"},
        {units({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xDC01}), true, "Bad UTF-16 code (dc01) at position a"},
    };
    for (const auto& c : cases) {
        const utf32 before = cps({'k'});
        utf32 out = before;
        EXPECT_EQ(errorOf([&] { utf32FromUtf16(out, c.in, c.nativeOrder, false); }), c.message);
        EXPECT_EQ(out, before);
        EXPECT_EQ(errorOf([&] { utf32 x(c.in, c.nativeOrder, false); }), c.message);
    }
}

TEST(uniStringUtf16, allowIncompleteDropsTrailingHighSurrogate) {
    utf32 out;
    utf32FromUtf16(out, units({0x0041, 0xD800}), true, true);
    EXPECT_EQ(out, cps({0x41}));
    // Only the end is forgiven: a reversed pair still fails.
    EXPECT_EQ(errorOf([&] { utf32FromUtf16(out, units({0xDC00, 0xD800}), true, true); }),
              "Bad UTF-16 code (dc00) at position 0");
}

TEST(uniStringUtf16, nulTerminatedFormStopsAtZeroUnit) {
    const std::uint16_t text[] = {0x41, 0xD83D, 0xDE00, 0, 0x42};
    utf32 out;
    utf32FromUtf16(out, text, true, false);
    EXPECT_EQ(out, cps({0x41, 0x1F600}));
    EXPECT_EQ(utf32(text, true, false), cps({0x41, 0x1F600}));
    EXPECT_EQ(utf32(text, 5, true, false), cps({0x41, 0x1F600, 0, 0x42}));
}

TEST(uniStringUtf16, encodes) {
    struct encodeCase {
        utf32 in;
        bool bom;
        bool nativeOrder;
        utf16 expected;
    };
    static const encodeCase cases[] = {
        {cps({0x41}), false, true, units({0x41})},
        {cps({0x1F600}), false, true, units({0xD83D, 0xDE00})},
        {cps({0x1F600}), false, false, units({sw(0xD83D), sw(0xDE00)})},
        {cps({0x41}), true, true, units({0xFEFF, 0x41})},
        {cps({0x41}), true, false, units({0xFFFE, 0x4100})},
        {cps({0x10FFFF}), false, true, units({0xDBFF, 0xDFFF})},
        {cps({0xDC00}), false, true, units({0xDC00})},  // surrogates pass unchanged
        {cps({}), true, true, units({0xFEFF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16FromUtf32(c.in, c.bom, c.nativeOrder), c.expected);
        utf16 out = units({1, 2, 3});
        utf16FromUtf32(c.in, out, c.bom, c.nativeOrder);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(uniStringUtf16, roundTripsEveryPlane) {
    const utf32 text = cps({0x0, 0x41, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF});
    for (bool native : {true, false})
        for (bool bom : {true, false})
            EXPECT_EQ(utf32(utf16FromUtf32(text, bom, native), native, false), text);
}

// ---- Latin-1 ----

TEST(uniStringLatin1, everyFormMapsBytesToCodePoints) {
    const std::uint8_t raw[] = {'a', 0xE9, 0xFF, 0};
    const utf32 expected = cps({'a', 0xE9, 0xFF});
    utf32 out = cps({'z'});
    utf32FromLatin1(out, raw, 3);
    EXPECT_EQ(out, expected);
    out = cps({'z'});
    utf32FromLatin1(out, raw);
    EXPECT_EQ(out, expected);
    out = cps({'z'});
    utf32FromLatin1(out, std::string("a\xE9\xFF"));
    EXPECT_EQ(out, expected);
    out = cps({'z'});
    out.appendLatin1(raw);
    EXPECT_EQ(out, cps({'z', 'a', 0xE9, 0xFF}));
}

// ---- narrowing ----

TEST(uniStringNarrow, keepsAsciiOrLowBytes) {
    struct narrowCase {
        utf8 in;
        bool latin1;
        std::string expected;
    };
    static const narrowCase cases[] = {
        {bytes({0x63, 0x61, 0x66, 0xC3, 0xA9}), false, "caf"},
        {bytes({0x63, 0x61, 0x66, 0xC3, 0xA9}), true, "caf\xE9"},
        {bytes({0xFF}), false, ""},
        {bytes({0xFF}), true, "\xFF"},
        {bytes({'a', 0xC3}), true, "a\xC3"},  // incomplete: bytes as they are
        {bytes({0xE2, 0x82, 0xAC, 'x'}), true, "\xAC" "x"},  // U+20AC keeps its low 8 bits
        {bytes({}), true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToNarrow(c.in, c.latin1), c.expected);
}

// ---- XML escaping ----

TEST(uniStringEscape, replacesTheFiveCharactersAtEachWidth) {
    EXPECT_EQ(escapeXML(utf8("a<b")), "a&lt;b");
    EXPECT_EQ(escapeXML(utf8("<>&'\"")), "&lt;&gt;&amp;&apos;&quot;");
    EXPECT_EQ(escapeXML(bytes({0xC3, 0xA9, '&', 0x09})), bytes({0xC3, 0xA9, '&', 'a', 'm', 'p', ';', 0x09}));
    EXPECT_EQ(escapeXML(utf8()), utf8());

    const utf32 wide = cps({0x1F600, '<', 0x3C00});
    EXPECT_EQ(escapeXML(wide), cps({0x1F600, '&', 'l', 't', ';', 0x3C00}));
    const utf16 mid = units({0x263C, '"'});
    EXPECT_EQ(escapeXML(mid), units({0x263C, '&', 'q', 'u', 'o', 't', ';'}));
}

TEST(uniStringEscape, leavesOutWhatXmlDoesNotAllow) {
    struct escapeCase {
        utf8 in;
        utf8 expected;
    };
    static const escapeCase cases[] = {
        {bytes({'a', 0x00, 0x01, 0x08, 'b'}), utf8("ab")},
        {bytes({0x0B, 0x0C, 0x0E, 0x1F, 'c'}), utf8("c")},
        {bytes({0x09, 0x0A, 0x0D}), bytes({0x09, 0x0A, 0x0D})},  // TAB, LF, CR stay
        {bytes({'x', 0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF, 'y'}), utf8("xy")},  // U+FFFE, U+FFFF
        {bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBC}), bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBC})},
        {bytes({0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
        // Bytes that are no well-formed UTF-8 become U+FFFD, one for each.
        {bytes({'a', 0xE9, 'b'}), bytes({'a', 0xEF, 0xBF, 0xBD, 'b'})},
        {bytes({0xC0, 0x80}), bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        {bytes({0xED, 0xA0, 0x80}), bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}).substr(0, 1), bytes({0xEF, 0xBF, 0xBD})},
        {bytes({0xC3}), bytes({0xEF, 0xBF, 0xBD})},
        {bytes({0xC3, '<'}), bytes({0xEF, 0xBF, 0xBD, '&', 'l', 't', ';'})},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeXML(c.in), c.expected);

    EXPECT_EQ(escapeXML(cps({'a', 0x01, 0xFFFE, 0xFFFF, 0x1F, 'b', 0x09})), cps({'a', 'b', 0x09}));
    EXPECT_EQ(escapeXML(cps({0xD800, 0x110000, 0x10FFFF})), cps({0xFFFD, 0xFFFD, 0x10FFFF}));
    EXPECT_EQ(escapeXML(units({'a', 0x01, 0xFFFE, 0xFFFF, 'b'})), units({'a', 'b'}));
}

// ---- the string types themselves ----

TEST(uniStringUtf8Type, convertsToAndFromStdStringByteForByte) {
    const std::string raw("a\0\xFF", 3);
    const utf8 u(raw);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[2], 0xFF);
    EXPECT_EQ(u.toStdString(), raw);
    EXPECT_EQ(std::string(u.begin(), u.end()), raw);
    EXPECT_EQ(utf8(static_cast<const char*>(nullptr)), utf8());

    utf8 s = utf8("ab") + std::string("cd") + 'e';
    s += "f";
    s += std::string("g");
    s += 'h';
    EXPECT_EQ(s, "abcdefgh");
    EXPECT_EQ(s.substr(2, 3), "cde");
    // Comparison is by unsigned byte value: 0xFF sorts after 'a'.
    EXPECT_LT(utf8("a"), bytes({0xFF}));
    EXPECT_NE(utf8("a"), "b");
    std::ostringstream o;
    o << bytes({'x', 0xC3, 0xA9});
    EXPECT_EQ(o.str(), "x\xC3\xA9");
}
