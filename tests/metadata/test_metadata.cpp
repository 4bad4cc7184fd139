// The metadata record: order, ownership, the encoder entry on copy, replay gain.
#include "metadata/metadata.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using uniString::utf8;

namespace {

std::string s(const utf8& u) { return u.toStdString(); }

// The bare pointer is meant to be passed to metadata::set; the record then owns the value and
// deletes it.
metadata::metaValue_base* text(const char* t) { return new plainTextValue({utf8(t)}); }
metadata::metaValue_base* userText(const char* description, const char* t)
{
    return new userTextValue({utf8(description), utf8(t)});
}

// Flattens a record to identifier and text pairs in iteration order, so that one comparison checks
// both order and content. Reading through valueText lets null values appear as empty text.
std::vector<std::pair<std::string, std::string>> entries(const metadata& m)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : m) out.emplace_back(e.first, s(metadata::valueText(e.second)));
    return out;
}

// Follows getVersionString, so the expected encoder entry changes along with the version.
std::string encoderText() { return "Strevix TELV/posix(linux x86) v" + getVersionString(); }

}  // namespace

TEST(metadata, entriesSortByIdentifierAndKeepStoreOrder)
{
    // The identifiers go in unsorted and TIT2 is stored three times with others between. Sorting
    // must move the identifiers but leave first, second, third in the order they were stored.
    metadata m;
    m.set("TYER", text("1999"));
    m.set("TIT2", text("first"));
    m.set("APIC", new metadata::metaValue<ID3V2::picture_t>({utf8("m"), utf8("3"), utf8(""), utf8("AA==")}));
    m.set("TIT2", text("second"));
    m.set("COMM", new metadata::metaValue<ID3V2::comment_t>({utf8(""), utf8(""), utf8("c")}));
    m.set("TPE1", text("artist"));
    m.set("TIT2", text("third"));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"APIC", "AA=="}, {"COMM", "c"},     {"TIT2", "first"}, {"TIT2", "second"},
        {"TIT2", "third"}, {"TPE1", "artist"}, {"TYER", "1999"},
    };
    EXPECT_EQ(entries(m), expected);
    // With several entries under one identifier, both getText and get answer with the one stored
    // first.
    EXPECT_EQ(s(m.getText("TIT2")), "first");
    EXPECT_EQ(s(m.get("TIT2")->toString()), "first");
    EXPECT_TRUE(m.contains("TPE1"));
    EXPECT_FALSE(m.contains("tit2"));  // identifiers are case-sensitive
    // An absent identifier gives a null pointer from get but empty text from getText, so only get
    // can tell absent from empty.
    EXPECT_EQ(m.get("TALB"), nullptr);
    EXPECT_EQ(s(m.getText("TALB")), "");
}

TEST(metadata, eraseRemovesEveryEntryOfTheIdentifier)
{
    metadata m;
    m.set("TXXX", userText("a", "1"));
    m.set("TIT2", text("t"));
    m.set("TXXX", userText("b", "2"));
    m.erase("TALB");  // absent: nothing changes
    EXPECT_EQ(m.size(), 3u);
    // Both user texts go although their descriptions "a" and "b" differ: erase looks at the
    // identifier alone.
    m.erase("TXXX");
    EXPECT_EQ(entries(m), (std::vector<std::pair<std::string, std::string>>{{"TIT2", "t"}}));
    m.clear();
    EXPECT_TRUE(m.empty());
}

TEST(metadata, nullValuesReadEmptyAndAreNotCopied)
{
    metadata m;
    // Stores a real entry whose value is null. It counts as a title for noTitle, which goes by
    // presence, not by text.
    m.set("TIT2", nullptr);
    m.set("TPE1", text("artist"));
    EXPECT_FALSE(m.noTitle());
    EXPECT_EQ(s(m.getText("TIT2")), "");
    EXPECT_EQ(s(metadata::valueText(nullptr)), "");
    EXPECT_EQ(s(metadata::valueXML("TIT2", nullptr)), "");
    EXPECT_EQ(s(metadata::valueSimpleXML("title", nullptr)), "");

    // Copying drops the null entry altogether instead of carrying it over, so contains can differ
    // between a record and its copy.
    metadata copy(m);
    EXPECT_FALSE(copy.contains("TIT2"));
    EXPECT_TRUE(copy.contains("TPE1"));
}

TEST(metadata, noTitleCountsAnEmptyTitle)
{
    metadata m;
    EXPECT_TRUE(m.noTitle());
    m.set("TIT2", text(""));
    // A title with empty text is still a title; only a record without a TIT2 entry has none.
    EXPECT_FALSE(m.noTitle());
}

TEST(metadata, staticFormsOfAValue)
{
    // The value lives on the stack, so the static functions may only read through the pointer and
    // must not take ownership.
    plainTextValue v({utf8("a<b")});
    EXPECT_EQ(s(metadata::valueText(&v)), "a<b");
    EXPECT_EQ(s(metadata::valueXML("TIT2", &v)), "<TIT2>a&lt;b</TIT2>");
    EXPECT_EQ(s(metadata::valueSimpleXML("title", &v)), "<title>a&lt;b</title>");
}

TEST(metadata, copyOfAnEmptyRecordHoldsTheEncoderEntry)
{
    metadata empty;
    metadata copy(empty);
    EXPECT_EQ(entries(copy), (std::vector<std::pair<std::string, std::string>>{{"TENC", encoderText()}}));
    EXPECT_TRUE(empty.empty());  // the source is unchanged
    // Pins the complete text to a literal, since the comparison above would hold for whatever
    // getVersionString returned. It has to be updated with the version.
    EXPECT_EQ(encoderText(), "Strevix TELV/posix(linux x86) v2.0.0.48");
}

TEST(metadata, copyKeepsAnExistingEncoderAndAddsNoSecond)
{
    metadata m;
    m.set("TENC", text("other encoder"));
    m.set("TIT2", text("t"));
    metadata copy(m);
    EXPECT_EQ(entries(copy), entries(m));

    metadata plain;
    plain.set("TIT2", text("t"));
    // The first copy adds the encoder entry; the second copy and the assignment find it there and
    // add none, so three steps still leave a single TENC.
    metadata once(plain);
    metadata twice(once);
    metadata thrice;
    thrice = twice;
    EXPECT_EQ(entries(thrice),
              (std::vector<std::pair<std::string, std::string>>{{"TENC", encoderText()}, {"TIT2", "t"}}));
}

TEST(metadata, copiesAreDeepAndIndependent)
{
    metadata m;
    m.set("TIT2", text("t"));
    m.set("TXXX", userText("replaygain_track_gain", "-3 db"));
    metadata copy(m);
    // Distinct pointers show that the values were cloned and not shared, which is what lets both
    // records delete their own.
    EXPECT_NE(copy.get("TIT2"), m.get("TIT2"));
    const auto before = entries(copy);
    m.clear();  // deletes the originals
    EXPECT_EQ(entries(copy), before);
    double gain = 0;
    // Finding the gain after the originals are gone also shows that the clone kept its user text
    // type, not just its text.
    EXPECT_TRUE(copy.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -3.0);
}

TEST(metadata, assignmentReplacesTheTargetAndSelfAssignmentKeepsIt)
{
    metadata a;
    a.set("TIT2", text("a"));
    metadata b;
    b.set("TPE1", text("b"));
    b.set("TALB", text("album"));
    // TPE1 and TALB of the old target vanish, and the encoder entry is added just as in copy
    // construction.
    b = a;
    EXPECT_EQ(entries(b),
              (std::vector<std::pair<std::string, std::string>>{{"TENC", encoderText()}, {"TIT2", "a"}}));

    const auto before = entries(b);
    // Going through a reference makes this a self-assignment that the compiler does not see as b =
    // b. An assignment that emptied its target first would lose the values it was about to copy.
    metadata& alias = b;
    b = alias;
    EXPECT_EQ(entries(b), before);
    EXPECT_EQ(s(b.getText("TIT2")), "a");
}

TEST(metadata, replayGain)
{
    static const struct {
        // The description matches in all lower or all upper case, not in mixed case. A matching
        // entry whose text has no number still counts as found and gives 0, and the number may
        // carry blanks, a sign and an exponent: "  +2.5e1 dB" reads as 25.
        const char* name;
        std::vector<std::pair<const char*, const char*>> txxx;  // description, text
        bool found;
        double gain;
    } cases[] = {
        {"lower case", {{"replaygain_track_gain", "-6.52 db"}}, true, -6.52},
        {"upper case", {{"REPLAYGAIN_TRACK_GAIN", "-6.5 db"}}, true, -6.5},
        {"mixed case not found", {{"ReplayGain_Track_Gain", "-6.5 db"}}, false, 99.0},
        {"no number reads 0", {{"replaygain_track_gain", "loud"}}, true, 0.0},
        {"leading blanks and sign", {{"replaygain_track_gain", "  +2.5e1 dB"}}, true, 25.0},
        {"first match wins", {{"other", "1"}, {"replaygain_track_gain", "3"}, {"REPLAYGAIN_TRACK_GAIN", "4"}},
         true, 3.0},
        {"album gain is not track gain", {{"replaygain_album_gain", "-1 db"}}, false, 99.0},
        {"none", {}, false, 99.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metadata m;
        for (const auto& t : c.txxx) m.set("TXXX", userText(t.first, t.second));
        // A starting value that no row yields, so the rows without a match show that gain is left
        // untouched.
        double gain = 99.0;
        EXPECT_EQ(m.getReplayGain(gain), c.found);
        EXPECT_DOUBLE_EQ(gain, c.gain);
        EXPECT_EQ(m.hasReplayGain(), c.found);
    }
}

TEST(metadata, replayGainSkipsValuesOfAnotherType)
{
    metadata m;
    // None of these three may match: a null value, a plain text under TXXX, and a comment that has
    // the right description but the wrong identifier and type.
    m.set("TXXX", nullptr);
    m.set("TXXX", text("replaygain_track_gain"));  // plain text, not user text
    m.set("COMM", new metadata::metaValue<ID3V2::comment_t>({utf8(""), utf8("replaygain_track_gain"), utf8("1")}));
    double gain = 7.0;
    EXPECT_FALSE(m.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, 7.0);
    // Stored behind the two unusable TXXX entries, so finding it shows that the search skips them
    // instead of giving up at the first.
    m.set("TXXX", userText("replaygain_track_gain", "-1.25 db"));
    EXPECT_TRUE(m.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -1.25);
}

TEST(metadata, identifierAccessors)
{
    EXPECT_EQ(metadata::TIT2(), "TIT2");
    EXPECT_EQ(metadata::TPE1(), "TPE1");
    EXPECT_EQ(metadata::TALB(), "TALB");
    EXPECT_EQ(metadata::TCON(), "TCON");
    EXPECT_EQ(metadata::TYER(), "TYER");
    EXPECT_EQ(metadata::COMM(), "COMM");
    EXPECT_EQ(metadata::TXXX(), "TXXX");
    EXPECT_EQ(metadata::APIC(), "APIC");
    EXPECT_EQ(metadata::TENC(), "TENC");
    EXPECT_EQ(&metadata::TIT2(), &metadata::TIT2());  // one constant, made once
}
