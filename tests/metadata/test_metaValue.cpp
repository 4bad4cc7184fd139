// The value framework: the prototype table, clone, create and the simple XML form.
#include "metadata/frameValueFactory.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using uniString::utf8;
typedef std::vector<utf8> fieldList;
typedef std::unique_ptr<metadata::metaValue_base> valuePtr;

namespace {

std::string s(const utf8& u) { return u.toStdString(); }

// A null v gives false, because dynamic_cast on a null pointer yields null, so callers may pass
// the result of a failed creation.
template <typename T>
bool isA(const metadata::metaValue_base* v)
{
    return dynamic_cast<const metadata::metaValue<T>*>(v) != nullptr;
}

// Field list of any of the 14 instances, or null when v is none of them.
const fieldList* fieldsOf(const metadata::metaValue_base* v)
{
// The field list is reached through the concrete metaValue<T>, so the types are tried in turn
// until one cast succeeds. A value type that gets a row in tableCases needs a line here as well;
// otherwise the result is null.
#define VT_TRY(T) \
    if (auto p = dynamic_cast<const metadata::metaValue<T>*>(v)) return &p->fieldList();
    VT_TRY(fieldList)
    VT_TRY(ID3V2::genreList)
    VT_TRY(ID3V2::comment_t)
    VT_TRY(ID3V2::userUrl_t)
    VT_TRY(ID3V2::userText_t)
    VT_TRY(ID3V2::popularimeter_t)
    VT_TRY(ID3V2::unsyncLyrics_t)
    VT_TRY(ID3V2::picture_t)
    VT_TRY(ID3V2::mcdi_t)
    VT_TRY(ID3V2::ufid_t)
    VT_TRY(ID3V2::part_t)
    VT_TRY(ID3V2::geob_t)
    VT_TRY(ID3V2::priv_t)
    VT_TRY(ID3V2::timestamp_t)
#undef VT_TRY
    return nullptr;
}

// One row serves as both input and expectation: fields go into createValue and must come back
// unchanged from the value's field list, while text is what toString must give. A row therefore
// needs fields that survive parsing, as "(17)Rock" does although its text is just "17".
struct tableCase {
    const char* id;
    std::function<bool(const metadata::metaValue_base*)> hasType;
    fieldList fields;
    const char* text;
};

const tableCase& plainCase()
{
    // Two fields go in, but the text is the first one alone. The static local is built on first
    // use, so tableCases can copy it into its own table.
    static const tableCase c{"TIT2", isA<fieldList>, {utf8("Song"), utf8("Alt")}, "Song"};
    return c;
}

// Every row of the table, plus identifiers that fall back to plain text.
const std::vector<tableCase>& tableCases()
{
    // Which field becomes the text depends on the type. COMM takes the third of its fields, POPM
    // the second ("12" from "a@b", "12", "3"), and TRCK just the part of "3/12" before the slash.
    static const std::vector<tableCase> cases = {
        {"TCON", isA<ID3V2::genreList>, {utf8("(17)Rock")}, "17"},
        {"COMM", isA<ID3V2::comment_t>, {utf8("eng"), utf8("d"), utf8("hi")}, "hi"},
        {"WXXX", isA<ID3V2::userUrl_t>, {utf8("d"), utf8("http://x")}, "http://x"},
        {"TXXX", isA<ID3V2::userText_t>, {utf8("d"), utf8("v")}, "v"},
        {"POPM", isA<ID3V2::popularimeter_t>, {utf8("a@b"), utf8("12"), utf8("3")}, "12"},
        {"USLT", isA<ID3V2::unsyncLyrics_t>, {utf8("eng"), utf8(""), utf8("la")}, "la"},
        {"APIC", isA<ID3V2::picture_t>, {utf8("image/png"), utf8("3"), utf8("c"), utf8("AAEC")}, "AAEC"},
        {"MCDI", isA<ID3V2::mcdi_t>, {utf8("AQID")}, "AQID"},
        {"UFID", isA<ID3V2::ufid_t>, {utf8("o"), utf8("MTIz")}, "MTIz"},
        {"TRCK", isA<ID3V2::part_t>, {utf8("3/12")}, "3"},
        {"TPOS", isA<ID3V2::part_t>, {utf8("1/2")}, "1"},
        {"GEOB", isA<ID3V2::geob_t>, {utf8("m"), utf8("f"), utf8("d"), utf8("aGk=")}, "aGk="},
        {"PRIV", isA<ID3V2::priv_t>, {utf8("o"), utf8("AP8=")}, "AP8="},
        {"TDRC", isA<ID3V2::timestamp_t>, {utf8("2004-07-01")}, "2004-07-01"},
        {"TDOR", isA<ID3V2::timestamp_t>, {utf8("1975")}, "1975"},
        plainCase(),
        {"TENC", isA<fieldList>, {utf8("enc")}, "enc"},
        {"PCNT", isA<fieldList>, {utf8("42")}, "42"},
        {"tcon", isA<fieldList>, {utf8("(17)")}, "(17)"},  // case-sensitive: no genre parsing
        {"ZZZ", isA<fieldList>, {utf8("z")}, "z"},
    };
    return cases;
}

}  // namespace

TEST(frameValueFactory, typeByIdentifierWithPlainTextFallback)
{
    for (const tableCase& c : tableCases()) {
        SCOPED_TRACE(c.id);
        // createValue hands back an object that the caller owns, so it goes straight into a
        // unique_ptr.
        valuePtr v(g_frameValueFactory.createValue(c.id, c.fields));
        ASSERT_TRUE(v);
        EXPECT_TRUE(c.hasType(v.get()));
        // This check must be fatal, because the next line dereferences the pointer.
        ASSERT_NE(fieldsOf(v.get()), nullptr);
        EXPECT_EQ(*fieldsOf(v.get()), c.fields);
        EXPECT_EQ(s(v->toString()), c.text);
    }
}

TEST(frameValueFactory, unknownIdentifierWithNoFields)
{
    valuePtr v(g_frameValueFactory.createValue("XYZW", {}));
    ASSERT_TRUE(isA<fieldList>(v.get()));
    EXPECT_EQ(s(v->toString()), "");
    // Without fields, plain text writes no element at all in toXML, while toSimpleXML still writes
    // its empty tag pair.
    EXPECT_EQ(s(v->toXML("XYZW")), "");
    EXPECT_EQ(s(v->toSimpleXML("title")), "<title></title>");
}

TEST(frameValueFactory, rejectedFieldsThrowAndLeaveNothing)
{
    // The leak checker of the sanitizer build sees anything left allocated.
    static const struct {
        // Each field breaks at a different point: "04" has too few digits for a year, "1975-x"
        // gets past the year and stops at the month, and "(17" lacks its closing parenthesis.
        const char* id;
        const char* field;
        const char* error;
    } cases[] = {
        {"TDRC", "04", "Wrong digit count for year"},
        {"TDOR", "1975-x", "Unexpected character while processing month"},
        {"TCON", "(17", "fromStringList badly formed TCON data (17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            valuePtr v(g_frameValueFactory.createValue(c.id, {utf8(c.field)}));
            // Reached only if createValue returned normally. An exception of another type is not
            // caught below and fails the test through the framework.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(frameValueFactory, everyCallMakesANewValueAndPrototypesStayEmpty)
{
    valuePtr a(g_frameValueFactory.createValue("TRCK", {utf8("3/12")}));
    valuePtr b(g_frameValueFactory.createValue("TRCK", {utf8("3/12")}));
    // Both values are still alive here, so different addresses prove that they are separate
    // objects.
    EXPECT_NE(a.get(), b.get());
    // Had the earlier calls stored "3/12" in the shared prototype, this value would show it.
    // Unlike plain text, an empty part value still writes its element.
    valuePtr empty(g_frameValueFactory.createValue("TRCK", {}));
    EXPECT_EQ(s(empty->toXML("TRCK")), "<TRCK></TRCK>");

    // create ignores the object's own content.
    valuePtr other(a->create({utf8("7")}));
    EXPECT_TRUE(isA<ID3V2::part_t>(other.get()));
    EXPECT_EQ(s(other->toXML("TRCK")), "<TRCK>7</TRCK>");
    // Creating from a leaves a as it was: "3/12" still splits into the text 3 and the total 12.
    EXPECT_EQ(s(a->toXML("TRCK")), "<TRCK total=\"12\">3</TRCK>");
}

TEST(metaValue, cloneIsIndependentOfTheOriginal)
{
    for (const tableCase& c : tableCases()) {
        SCOPED_TRACE(c.id);
        valuePtr original(g_frameValueFactory.createValue(c.id, c.fields));
        // The results are taken as std::string before the original is destroyed, so the later
        // comparisons do not depend on its memory.
        const std::string text = s(original->toString());
        const std::string xml = s(original->toXML(c.id));
        const std::string simple = s(original->toSimpleXML("x"));

        valuePtr copy(original->clone());
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), original.get());
        EXPECT_TRUE(c.hasType(copy.get()));
        original.reset();  // the clone owns its own strings

        // fieldsOf is dereferenced without a null check here; the type check above does not stop
        // the test when it fails.
        EXPECT_EQ(*fieldsOf(copy.get()), c.fields);
        EXPECT_EQ(s(copy->toString()), text);
        EXPECT_EQ(s(copy->toXML(c.id)), xml);
        EXPECT_EQ(s(copy->toSimpleXML("x")), simple);
    }
}

TEST(metaValue, simpleXmlEscapesTheTextButNotTheTag)
{
    plainTextValue v({utf8("Tom & Jerry <live>")});
    EXPECT_EQ(s(v.toSimpleXML("title")), "<title>Tom &amp; Jerry &lt;live&gt;</title>");
    // The tag is written exactly as passed, even with a blank in it, so the caller has to supply a
    // usable element name.
    EXPECT_EQ(s(v.toSimpleXML("a b")), "<a b>Tom &amp; Jerry &lt;live&gt;</a b>");
    EXPECT_EQ(s(v.toXML("TIT2")), "<TIT2>Tom &amp; Jerry &lt;live&gt;</TIT2>");
}

TEST(metaValue, valueGivesTheParsedContent)
{
    // The first field becomes the description and the second the text, with no change of case or
    // number format.
    userTextValue v({utf8("replaygain_track_gain"), utf8("-6.5 db")});
    EXPECT_EQ(s(v.value().m_description), "replaygain_track_gain");
    EXPECT_EQ(s(v.value().m_text), "-6.5 db");
}

TEST(toUpperCopy, asciiLettersOnly)
{
    // Digits, blanks, underscores and parentheses pass through, and so do bytes outside ASCII,
    // since changing one byte of a UTF-8 sequence would damage the character.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"replaygain_track_gain", "REPLAYGAIN_TRACK_GAIN"},
        {"Title 2 (live)", "TITLE 2 (LIVE)"},
        {"caf\xC3\xA9", "CAF\xC3\xA9"},  // the two bytes of the accented letter stay
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(s(toUpperCopy(utf8(c.in))), c.out);
    }
}
