// Frame field decoding: field-spec strings over frame bodies.
#include "metadata/id3v2Fields.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;
typedef std::vector<uint8_t> bytes;

namespace {

// Takes a std::string so that bodies can hold zero bytes: the cases give the length explicitly,
// since a plain literal would end at its first \0. That length must be changed along with the
// literal.
bytes b(const std::string& text) { return bytes(text.begin(), text.end()); }

// Turns the decoded fields into plain strings, so that a whole list can be compared, and printed
// by gtest, in one expectation. Exceptions from the decoder pass through.
std::vector<std::string> decode(const bytes& body, const char* spec)
{
    std::vector<std::string> out;
    for (const utf8& f : ID3V2::decodeFrameFields(body, spec)) out.push_back(f.toStdString());
    return out;
}

// One body and the fields expected from it; spec holds one letter for each field, in body order,
// and a "+" after a letter repeats it until the data ends.
struct decodeCase {
    const char* name;
    const char* spec;
    bytes body;
    std::vector<std::string> fields;
};

}  // namespace

TEST(decodeFrameFields, workedExamplesAndEdgeCases)
{
    // Empty fields at the end are absent from the result, while an empty one followed by text
    // keeps its place. Numbers are big-endian: 00 00 01 00 gives "256", and of nine bytes the
    // first is dropped, leaving 01 02, or 258. Binary data comes out as base64, so 89 50 4E 47 is
    // "iVBORw==". In the case of zero bytes across two units, 61 00 00 62 00 00 reads as U+0061,
    // U+6200 and the terminator. Literals are split after some hex escapes because a following a
    // to f would be read as another hex digit.
    static const decodeCase cases[] = {
        // COMM: encoding, language, description, text.
        {"comment", "e l s s", b(std::string("\0engdesc\0text\0", 14)), {"eng", "desc", "text"}},
        {"comment with empty text", "e l s s", b(std::string("\0engdesc\0\0", 10)), {"eng", "desc"}},
        {"comment with nothing but a language", "e l s s", b(std::string("\0eng\0\0", 6)), {"eng"}},
        {"comment empty description kept in the middle", "e l s s", b(std::string("\0eng\0text", 9)),
         {"eng", "", "text"}},
        {"language with a blank", "e l s s", b(std::string("\0en d\0t", 7)), {"", "d", "t"}},
        {"language with a high byte", "e l s s", b(std::string("\0e\x80g" "d\0t", 7)), {"", "d", "t"}},
        // POPM: e-mail, rating, counter.
        {"popularimeter", "u c y", b(std::string("a@b\0\x80\0\0\x01\0", 9)), {"a@b", "128", "256"}},
        {"popularimeter without counter", "u c y", b(std::string("a@b\0\x80", 5)), {"a@b", "128"}},
        {"counter of nine bytes keeps the last eight", "y", b(std::string("\x01\0\0\0\0\0\0\x01\x02", 9)),
         {"258"}},
        {"counter of eight bytes", "y", b(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)),
         {"18446744073709551615"}},
        // URL frames.
        {"url without terminator", "u+", b("http://example/x"), {"http://example/x"}},
        {"urls repeated", "u+", b(std::string("http://a\0http://b\0", 18)), {"http://a", "http://b"}},
        // Text frames.
        {"text without terminator", "e s", b(std::string("\0Title", 6)), {"Title"}},
        {"text with terminator", "e s", b(std::string("\0Title\0", 7)), {"Title"}},
        {"only the first string", "e s", b(std::string("\0one\0two", 8)), {"one"}},
        {"repeated strings", "e s+", b(std::string("\0one\0two\0three", 14)), {"one", "two", "three"}},
        {"latin-1 to utf-8", "e s", b(std::string("\0caf\xE9", 5)), {"caf\xC3\xA9"}},
        {"utf-8 kept", "e s", b(std::string("\x03" "caf\xC3\xA9\0", 7)), {"caf\xC3\xA9"}},
        {"utf-8 byte-order mark dropped", "e s", b(std::string("\x03\xEF\xBB\xBFx", 5)), {"x"}},
        {"u ignores the encoding", "e u", b(std::string("\x01" "caf\xE9", 5)), {"caf\xC3\xA9"}},
        // UTF-16.
        {"utf-16 FF FE little-endian", "e s", b(std::string("\x01\xFF\xFEh\0i\0\0\0", 9)), {"hi"}},
        {"utf-16 FE FF big-endian", "e s", b(std::string("\x01\xFE\xFF\0h\0i\0\0", 9)), {"hi"}},
        {"utf-16 without mark is little-endian", "e s", b(std::string("\x01h\0i\0", 5)), {"hi"}},
        {"utf-16BE without mark", "e s", b(std::string("\x02\0h\0i", 5)), {"hi"}},
        {"utf-16BE with FF FE switches", "e s", b(std::string("\x02\xFF\xFEh\0", 5)), {"h"}},
        {"utf-16 odd length drops the last byte", "e s", b(std::string("\x01h\0i\0j", 6)), {"hi"}},
        {"utf-16 surrogate pair", "e s", b(std::string("\x01\x3D\xD8\x00\xDE", 5)), {"\xF0\x9F\x98\x80"}},
        {"utf-16 non-ascii", "e s", b(std::string("\x01\xE9\0", 3)), {"\xC3\xA9"}},
        // A zero unit counts only at an even distance from the string's start.
        {"utf-16 zero bytes across two units", "e s", b(std::string("\x01" "a\0\0b\0\0", 7)),
         {"a\xE6\x88\x80"}},
        {"utf-16 string after string", "e s s", b(std::string("\x01" "a\0\0\0b\0", 7)), {"a", "b"}},
        {"utf-16 strings repeated", "e s+", b(std::string("\x01\xFF\xFE" "a\0\0\0\xFE\xFF\0b", 11)),
         {"a", "b"}},
        // APIC: encoding, mime type, picture type, description, data.
        {"picture", "e u c s b", b(std::string("\0image/png\0\x03" "front\0\x89PNG", 22)),
         {"image/png", "3", "front", "iVBORw=="}},
        {"binary with all byte values", "b", b(std::string("\0\xff\x80", 3)), {"AP+A"}},
        {"private frame", "u b", b(std::string("owner\0\x01\x02\x03", 9)), {"owner", "AQID"}},
        // Fields named after the data ran out are absent.
        {"data ends early", "e s s s", b(std::string("\0a", 2)), {"a"}},
        {"encoding byte only", "e s", b(std::string("\0", 1)), {}},
        {"blanks and unknown letters are skipped", " e . s ", b(std::string("\0a", 2)), {"a"}},
    };
    for (const decodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the complete list, so an extra or missing field fails as well as a wrong one.
        EXPECT_EQ(decode(c.body, c.spec), c.fields);
    }
}

TEST(decodeFrameFields, emptyBodyOrSpecGivesNothing)
{
    // Covers the spec letters for numbers, binary data and language too: with no data they give no
    // field at all, not an empty string or a zero, and no error.
    static const char* const specs[] = {"e s", "u+", "e l s s", "u c y", "b", "y", "l", ""};
    for (const char* spec : specs) {
        SCOPED_TRACE(spec);
        EXPECT_TRUE(ID3V2::decodeFrameFields({}, spec).empty());
    }
    EXPECT_TRUE(ID3V2::decodeFrameFields(b("abc"), "").empty());
    // A null spec counts as an empty one and must not be dereferenced.
    EXPECT_TRUE(ID3V2::decodeFrameFields(b("abc"), nullptr).empty());
}

TEST(decodeFrameFields, errors)
{
    // The messages are compared in full, so their wording is part of what is tested. In UTF-16
    // without a mark the bytes 00 DC are the unit DC00, a low surrogate with nothing before it,
    // while 00 D8 at the end is D800, a high surrogate still waiting for its partner. Encoding 255
    // shows that the byte is printed as unsigned, not as -1.
    static const struct {
        const char* name;
        const char* spec;
        bytes body;
        const char* error;
    } cases[] = {
        {"language too short", "e l s s", b(std::string("\0en", 3)), "not enough data"},
        {"unknown encoding 7", "e s", b(std::string("\x07text", 5)), "unknown encoding 7"},
        {"unknown encoding 255", "e l s", b(std::string("\xFF" "engx", 5)), "unknown encoding 255"},
        {"bad utf-8", "e s", b(std::string("\x03\x80", 2)), "Bad UTF-8 code (80) at position 0"},
        {"incomplete utf-8", "e s", b(std::string("\x03" "a\xC3", 3)),
         "Bad UTF-8 data. Ending sequence is incomplete"},
        {"lone low surrogate", "e s", b(std::string("\x01\0\xDC", 3)), "Bad UTF-16 code (dc00) at position 0"},
        {"high surrogate at the end", "e s", b(std::string("\x01" "A\0\0\xD8", 5)),
         "Bad UTF-16 data. Ending sequence is incomplete"},
    };
    // The exception is caught by hand because EXPECT_THROW checks only its type, not its text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ID3V2::decodeFrameFields(c.body, c.spec);
            // Reached only when the decoder returned normally; without it such a case would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(decodeFrameFields, encodingIsCheckedOnlyWhenAStringComes)
{
    // "u" does not consult the encoding, so an unknown one passes until an "s".
    EXPECT_EQ(decode(b(std::string("\x09" "a\0", 3)), "e u"), (std::vector<std::string>{"a"}));
    // Same encoding byte, but now "u" takes "a" and the "s" that follows has "b" to decode, which
    // needs a known encoding. The field already decoded is lost with the exception.
    EXPECT_THROW(decode(b(std::string("\x09" "a\0b", 4)), "e u s"), std::runtime_error);
}
