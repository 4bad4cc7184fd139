// The ID3v2 value types: built from field strings, shown as text and as XML.
#include "metadata/id3v2Types.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using uniString::utf8;
using ID3V2::fieldList;

namespace {

// Gives std::string for the comparisons, so that gtest can print both sides when they differ.
std::string s(const utf8& u) { return u.toStdString(); }

// Builds the list a decoded frame would give, in the same order. The items are C strings, so a
// field cannot contain a zero byte here.
fieldList fields(std::initializer_list<const char*> list)
{
    fieldList out;
    for (const char* f : list) out.push_back(utf8(f));
    return out;
}

// Builds T from the fields under key; returns {toString, toXML}.
template <typename T>
std::pair<std::string, std::string> render(const char* key, const fieldList& f)
{
    // Starts from a default-constructed value, so members for which there is no field show their
    // initial state in both results. The overloads of fromStringList, toString and toXML are
    // chosen by T, and an exception from the first leaves before anything is rendered.
    T value;
    ID3V2::fromStringList(f, value);
    return {s(ID3V2::toString(value)), s(ID3V2::toXML(utf8(key), value))};
}

// Holds the build step as a function returning strings, so that cases for different value types
// fit in one table. Nothing is built until the loop calls it, under the trace that names the case.
struct renderCase {
    const char* name;
    std::function<std::pair<std::string, std::string>()> build;
    const char* text;
    const char* xml;
};

}  // namespace

TEST(id3v2Types, textAndXmlForms)
{
    // The text form is the main value alone: the rating for POPM, the base64 data for APIC. Some
    // types need all their fields: a comment or lyrics with two of three stays empty, while a WXXX
    // with only a description keeps it. A part is split at slashes and empty pieces are skipped,
    // so "/12" is part 12 without a total. For genres, the text form is the first reference found,
    // even behind a text entry: "Rock(17)" gives "17", and "Rock" alone gives an empty string. A
    // doubled opening parenthesis stands for a literal one.
    static const renderCase cases[] = {
        {"userText", [] { return render<ID3V2::userText_t>("TXXX", fields({"replaygain_track_gain", "-6.5 db"})); },
         "-6.5 db", "<TXXX id=\"replaygain_track_gain\">-6.5 db</TXXX>"},
        {"userText without description", [] { return render<ID3V2::userText_t>("TXXX", fields({"", "x"})); }, "x",
         "<TXXX>x</TXXX>"},
        {"userText without text", [] { return render<ID3V2::userText_t>("TXXX", fields({"d"})); }, "", ""},
        {"userUrl", [] { return render<ID3V2::userUrl_t>("WXXX", fields({"home", "http://a/?b&c"})); },
         "http://a/?b&c", "<WXXX id=\"home\">http://a/?b&amp;c</WXXX>"},
        {"userUrl description only", [] { return render<ID3V2::userUrl_t>("WXXX", fields({"home"})); }, "",
         "<WXXX id=\"home\"></WXXX>"},
        {"comment", [] { return render<ID3V2::comment_t>("COMM", fields({"eng", "c", "Hi"})); }, "Hi",
         "<COMM language=\"eng\" id=\"c\">Hi</COMM>"},
        {"comment two fields stays empty", [] { return render<ID3V2::comment_t>("COMM", fields({"eng", "c"})); }, "",
         "<COMM></COMM>"},
        {"lyrics", [] { return render<ID3V2::unsyncLyrics_t>("USLT", fields({"eng", "", "la la"})); }, "la la",
         "<USLT language=\"eng\">la la</USLT>"},
        {"lyrics two fields stays empty", [] { return render<ID3V2::unsyncLyrics_t>("USLT", fields({"eng", "x"})); },
         "", ""},
        {"part with total", [] { return render<ID3V2::part_t>("TRCK", fields({"3/12"})); }, "3",
         "<TRCK total=\"12\">3</TRCK>"},
        {"part leading slash", [] { return render<ID3V2::part_t>("TPOS", fields({"/12"})); }, "12",
         "<TPOS>12</TPOS>"},
        {"part extra pieces", [] { return render<ID3V2::part_t>("TRCK", fields({"3/12/x"})); }, "3",
         "<TRCK total=\"12\">3</TRCK>"},
        {"picture", [] { return render<ID3V2::picture_t>("APIC", fields({"image/png", "3", "front", "AAEC"})); },
         "AAEC", "<APIC mime=\"image/png\" id=\"front\" type=\"3\">AAEC</APIC>"},
        {"geob", [] { return render<ID3V2::geob_t>("GEOB", fields({"text/plain", "a.txt", "notes", "aGk="})); },
         "aGk=", "<GEOB mime=\"text/plain\" id=\"notes\" filename=\"a.txt\">aGk=</GEOB>"},
        {"popularimeter", [] { return render<ID3V2::popularimeter_t>("POPM", fields({"a@b", "128", "256"})); },
         "128", "<POPM><email>a@b</email><rating>128</rating><counter>256</counter></POPM>"},
        {"popularimeter rating only", [] { return render<ID3V2::popularimeter_t>("POPM", fields({"", "255"})); },
         "255", "<POPM><email></email><rating>255</rating><counter></counter></POPM>"},
        {"ufid", [] { return render<ID3V2::ufid_t>("UFID", fields({"http://owner", "MTIz"})); }, "MTIz",
         "<UFID id=\"http://owner\">MTIz</UFID>"},
        {"priv", [] { return render<ID3V2::priv_t>("PRIV", fields({"owner", "AP8="})); }, "AP8=",
         "<PRIV id=\"owner\">AP8=</PRIV>"},
        {"mcdi", [] { return render<ID3V2::mcdi_t>("MCDI", fields({"AQID"})); }, "AQID", "<MCDI>AQID</MCDI>"},
        {"timestamp full", [] { return render<ID3V2::timestamp_t>("TDRC", fields({"2004-07-01T12:30:45"})); },
         "2004-07-01T12:30:45",
         "<TDRC><year>2004</year><month>07</month><day>01</day><hour>12</hour><minute>30</minute>"
         "<second>45</second></TDRC>"},
        {"timestamp year and month", [] { return render<ID3V2::timestamp_t>("TDRC", fields({"2004-07"})); },
         "2004-07", "<TDRC><year>2004</year><month>07</month></TDRC>"},
        {"timestamp year and dash", [] { return render<ID3V2::timestamp_t>("TDOR", fields({"2004-"})); }, "2004",
         "<TDOR><year>2004</year></TDOR>"},
        {"genre reference and text", [] { return render<ID3V2::genreList>("TCON", fields({"(17)Rock"})); }, "17",
         "<TCON v1=\"17\">Rock</TCON>"},
        {"genre text only", [] { return render<ID3V2::genreList>("TCON", fields({"Rock"})); }, "",
         "<TCON>Rock</TCON>"},
        {"genre two references", [] { return render<ID3V2::genreList>("TCON", fields({"(17)(18)"})); }, "17",
         "<TCON v1=\"17\"></TCON><TCON v1=\"18\"></TCON>"},
        {"genre text before reference", [] { return render<ID3V2::genreList>("TCON", fields({"Rock(17)"})); },
         "17", "<TCON>Rock</TCON><TCON v1=\"17\"></TCON>"},
        {"genre literal parenthesis", [] { return render<ID3V2::genreList>("TCON", fields({"((live)"})); }, "",
         "<TCON>(live)</TCON>"},
        {"genre empty parentheses", [] { return render<ID3V2::genreList>("TCON", fields({"()"})); }, "", ""},
        {"genre white space", [] { return render<ID3V2::genreList>("TCON", fields({" \t Rock "})); }, "",
         "<TCON>Rock </TCON>"},
        {"genre two fields", [] { return render<ID3V2::genreList>("TCON", fields({"Rock", "Pop"})); }, "",
         "<TCON>Rock</TCON><TCON>Pop</TCON>"},
        {"text list", [] { return render<fieldList>("TIT2", fields({"a", "", "b"})); }, "a",
         "<TIT2>a</TIT2><TIT2></TIT2><TIT2>b</TIT2>"},
        {"escaping", [] { return render<ID3V2::comment_t>("COMM", fields({"e&g", "<'>", "a\"b&c<d>"})); },
         "a\"b&c<d>", "<COMM language=\"e&amp;g\" id=\"&lt;&apos;&gt;\">a&quot;b&amp;c&lt;d&gt;</COMM>"},
        {"key is not escaped", [] { return render<fieldList>("A&B", fields({"x"})); }, "x", "<A&B>x</A&B>"},
    };
    for (const renderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built once, so both expectations look at the same value.
        const auto result = c.build();
        EXPECT_EQ(result.first, c.text);
        EXPECT_EQ(result.second, c.xml);
    }
}

TEST(id3v2Types, emptyFieldListLeavesEveryTypeEmpty)
{
    // An empty value has no text, but its XML depends on the type: comment, part, picture, geob,
    // ufid, priv and mcdi still write an empty element, the others write nothing. A change that
    // unified the types would show up here.
    static const renderCase cases[] = {
        {"userText", [] { return render<ID3V2::userText_t>("TXXX", {}); }, "", ""},
        {"userUrl", [] { return render<ID3V2::userUrl_t>("WXXX", {}); }, "", ""},
        {"comment", [] { return render<ID3V2::comment_t>("COMM", {}); }, "", "<COMM></COMM>"},
        {"lyrics", [] { return render<ID3V2::unsyncLyrics_t>("USLT", {}); }, "", ""},
        {"part", [] { return render<ID3V2::part_t>("TRCK", {}); }, "", "<TRCK></TRCK>"},
        {"picture", [] { return render<ID3V2::picture_t>("APIC", {}); }, "", "<APIC></APIC>"},
        {"geob", [] { return render<ID3V2::geob_t>("GEOB", {}); }, "", "<GEOB></GEOB>"},
        {"popularimeter", [] { return render<ID3V2::popularimeter_t>("POPM", {}); }, "", ""},
        {"ufid", [] { return render<ID3V2::ufid_t>("UFID", {}); }, "", "<UFID></UFID>"},
        {"priv", [] { return render<ID3V2::priv_t>("PRIV", {}); }, "", "<PRIV></PRIV>"},
        {"mcdi", [] { return render<ID3V2::mcdi_t>("MCDI", {}); }, "", "<MCDI></MCDI>"},
        {"timestamp", [] { return render<ID3V2::timestamp_t>("TDRC", {}); }, "", ""},
        {"genre", [] { return render<ID3V2::genreList>("TCON", {}); }, "", ""},
        {"text list", [] { return render<fieldList>("TIT2", {}); }, "", ""},
    };
    for (const renderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.build();
        EXPECT_EQ(result.first, c.text);
        EXPECT_EQ(result.second, c.xml);
    }
}

TEST(id3v2Types, fieldsGoToTheirMembers)
{
    ID3V2::picture_t picture;
    // The order is MIME type, picture type, description, data. A fifth field is ignored and raises
    // no error.
    ID3V2::fromStringList(fields({"image/jpeg", "3", "cover", "AAAA", "ignored"}), picture);
    EXPECT_EQ(s(picture.m_mimeType), "image/jpeg");
    EXPECT_EQ(s(picture.m_pictureType), "3");
    EXPECT_EQ(s(picture.m_description), "cover");
    EXPECT_EQ(s(picture.m_data), "AAAA");

    ID3V2::geob_t geob;
    // Here the second field is the file name and the description comes third, unlike in a picture.
    // Fields that are not given leave their members empty.
    ID3V2::fromStringList(fields({"m", "f"}), geob);
    EXPECT_EQ(s(geob.m_mimeType), "m");
    EXPECT_EQ(s(geob.m_filename), "f");
    EXPECT_TRUE(geob.m_description.empty());
    EXPECT_TRUE(geob.m_data.empty());

    ID3V2::timestamp_t t;
    // Only the first field is parsed; "ignored" would fail as a year if it were read. The
    // separators are dropped and leading zeros kept, since the members are strings and not
    // numbers.
    ID3V2::fromStringList(fields({"2004-07-01T12:30:45", "ignored"}), t);
    EXPECT_EQ(s(t.m_year), "2004");
    EXPECT_EQ(s(t.m_month), "07");
    EXPECT_EQ(s(t.m_day), "01");
    EXPECT_EQ(s(t.m_hour), "12");
    EXPECT_EQ(s(t.m_minute), "30");
    EXPECT_EQ(s(t.m_second), "45");

    ID3V2::genreList genres;
    ID3V2::fromStringList(fields({"(17)Rock"}), genres);
    ID3V2::fromStringList(fields({"Pop"}), genres);  // the list is replaced, not extended
    // ASSERT, because genres[0] below needs an entry to exist.
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(s(genres[0].m_text), "Pop");
}

TEST(id3v2Types, timestampErrors)
{
    // Each separator is valid in one place only: "-" after year and month, "T" after the day, ":"
    // after hour and minute. So "2004T" fails in the year and a blank cannot replace the "T". The
    // error names the component being read when parsing stopped. A short year has two messages:
    // "04" ends with the text, "04-05" at a separator. In "20045" the fifth digit is already the
    // error, and after the seconds nothing more may follow.
    static const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"04", "Wrong digit count for year"},
        {"04-05", "Year has the wrong digit count"},
        {"20045", "Year has too many digits"},
        {"2004--01", "No digits for month"},
        {"2004-123", "Month has too many digits"},
        {"2004-07-T", "No digits for day"},
        {"2004-07-01 12", "Unexpected character while processing day"},
        {"2004-07-011", "Day has too many digits"},
        {"2004-07-01T:", "No digits for hour"},
        {"2004-07-01T123", "Hour has too many digits"},
        {"2004-07-01T12::", "No digits for minute"},
        {"2004-07-01T12:345", "Minute has too many digits"},
        {"2004-07-01T12:30:456", "Second has too many digits"},
        {"2004-07-01T12:30:x", "Unexpected character while processing second"},
        {"2004-07-01T12:30:45:", "Unexpected character while processing second"},
        {"2004T", "Unexpected character while processing year"},
        {"2004-07:", "Unexpected character while processing month"},
        {"2004-07-01T12-", "Unexpected character while processing hour"},
        {"2004-07-01T12:30T", "Unexpected character while processing minute"},
        {"x", "Unexpected character while processing year"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new value for each case, because a failed parse leaves the components it had already
        // stored.
        ID3V2::timestamp_t t;
        try {
            ID3V2::fromStringList(fields({c.text}), t);
            // A text that is accepted by mistake would otherwise pass without any check.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(id3v2Types, timestampKeepsComponentsBeforeTheFailure)
{
    ID3V2::timestamp_t t;
    // The year and month are stored as their "-" is reached. The day has its "0" when the "x"
    // stops it, and this unfinished digit must not appear in m_day.
    EXPECT_THROW(ID3V2::fromStringList(fields({"2004-07-0x"}), t), std::runtime_error);
    EXPECT_EQ(s(t.m_year), "2004");
    EXPECT_EQ(s(t.m_month), "07");
    EXPECT_TRUE(t.m_day.empty());
}

TEST(id3v2Types, genreErrors)
{
    // In each case a parenthesis is opened and never closed, at the start, after text, alone, or
    // after a complete reference.
    static const char* const cases[] = {"(17", "Rock(", "(", "(17)(18"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        ID3V2::genreList genres;
        try {
            ID3V2::fromStringList(fields({text}), genres);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The message ends with the whole field, not just the part that failed: "(17)(18" is
            // quoted with its valid "(17)".
            EXPECT_EQ(std::string(e.what()), std::string("fromStringList badly formed TCON data ") + text);
        }
    }
    // Entries stored before the failure stay.
    ID3V2::genreList genres;
    // "(17)" is complete and becomes an entry before "(18" is found to have no end. A caller that
    // catches the error therefore holds a partly filled list.
    EXPECT_THROW(ID3V2::fromStringList(fields({"(17)(18"}), genres), std::runtime_error);
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(s(genres[0].m_v1), "17");
}

TEST(id3v2Types, genreWhiteSpaceIsAsciiOnly)
{
    // 0xA0 is no white space, so it begins the text.
    ID3V2::genreList genres;
    // A lone A0 byte is not valid UTF-8, but in Latin-1 it is the no-break space, which a
    // locale-dependent test for white space could skip. The expected text still has the byte, so
    // it is neither stripped nor rejected.
    ID3V2::fromStringList({utf8("\xA0Rock")}, genres);
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(s(genres[0].m_text), "\xA0Rock");
}
