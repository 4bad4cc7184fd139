// The title and source records of the audio road.
#include "audio/activeSource.h"
#include "audio/trackInfo.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Checks two value types: the title record trackInfo and the source identity activeSource. The
// trackInfo tests cover the empty state, building from a title with tags, and copying, where the
// tag values have to be duplicated rather than shared. The activeSource tests fix the number of
// each kind, then equality and order over kind and name together, which is what a map key relies
// on. This helper turns the program's strings into std::string for the comparisons.
std::string s(const utf8& u) { return u.toStdString(); }

}  // namespace

TEST(trackInfo, defaultIsEmpty)
{
    trackInfo t;
    EXPECT_TRUE(t.m_title.empty());
    EXPECT_TRUE(t.m_xml.empty());
    EXPECT_TRUE(t.m_metadata.empty());
    EXPECT_TRUE(t.m_extensionXml.empty());
    EXPECT_EQ(t.m_sendTime, 0);
    EXPECT_FALSE(t.m_plainTitle);
    EXPECT_FALSE(t.m_xmlSongForm);
    EXPECT_FALSE(t.m_xmlFrameIdForm);
}

TEST(trackInfo, builtFromTitleAndMetadata)
{
    metadata tags;
    tags.set("TIT2", new plainTextValue({utf8("Song")}));
    trackInfo t(utf8("/music/a.mp3"), tags, 1234);
    EXPECT_EQ(s(t.m_title), "/music/a.mp3");
    EXPECT_EQ(t.m_sendTime, 1234);
    EXPECT_EQ(s(t.m_metadata.getText("TIT2")), "Song");
    // The copy names this system as the encoder; the record copied from is unchanged.
    EXPECT_EQ(s(t.m_metadata.getText("TENC")), "Strevix TELV/posix(linux x86) v" + getVersionString());
    EXPECT_FALSE(tags.contains("TENC"));
    EXPECT_TRUE(t.m_xml.empty());
    EXPECT_TRUE(t.m_extensionXml.empty());
    EXPECT_FALSE(t.m_plainTitle || t.m_xmlSongForm || t.m_xmlFrameIdForm);
}

TEST(trackInfo, copiesAreDeepAndCarryEveryField)
{
    trackInfo original;
    original.m_title = utf8("Live");
    original.m_xml = utf8("<x/>");
    original.m_extensionXml = utf8("<next/>");
    original.m_sendTime = 99;
    // The flags are set through accessors that return references and are read back below through
    // the plain members, so both ways must reach the same storage.
    original.streamTitleFlag() = true;
    original.xmlSongFormFlag() = true;
    original.xmlFrameIdFormFlag() = true;
    original.m_metadata.set("TPE1", new plainTextValue({utf8("DJ")}));

    trackInfo copy(original);
    trackInfo assigned;
    // Assignment to a record that already exists is a path of its own, so it is checked beside
    // copy construction.
    assigned = original;
    for (const trackInfo* t : {&copy, &assigned}) {
        EXPECT_EQ(s(t->m_title), "Live");
        EXPECT_EQ(s(t->m_xml), "<x/>");
        EXPECT_EQ(s(t->m_extensionXml), "<next/>");
        EXPECT_EQ(t->m_sendTime, 99);
        EXPECT_TRUE(t->m_plainTitle);
        EXPECT_TRUE(t->m_xmlSongForm);
        EXPECT_TRUE(t->m_xmlFrameIdForm);
        EXPECT_EQ(s(t->m_metadata.getText("TPE1")), "DJ");
        // Equal text at a different address shows that the copy holds a tag value of its own.
        EXPECT_NE(t->m_metadata.get("TPE1"), original.m_metadata.get("TPE1"));
    }
    original.m_metadata.clear();
    EXPECT_EQ(s(copy.m_metadata.getText("TPE1")), "DJ");
}

TEST(activeSource, kindsAndNames)
{
    static const struct {
        const char* name;
        activeSource source;
        int32_t kind;
        const char* login;
    } cases[] = {
        {"default", activeSource(), 4, ""},
        {"playlist", activeSource::playlist(), 0, ""},
        {"dj", activeSource::dj(utf8("alice")), 1, "alice"},
        {"capture", activeSource::capture(), 2, ""},
        {"relay", activeSource::relay(), 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.source.m_kind, c.kind);
        EXPECT_EQ(s(c.source.m_name), c.login);
    }
    EXPECT_EQ(activeSource().m_kind, activeSource::NONE);
}

TEST(activeSource, equalityAndOrder)
{
    // The kind decides first, and the name only between equal kinds: both DJs have kind 1 and sort
    // as "alice" before "bob". The default source has kind 4 and so comes last.
    const std::vector<activeSource> ascending = {
        activeSource::playlist(), activeSource::dj(utf8("alice")), activeSource::dj(utf8("bob")),
        activeSource::capture(),  activeSource::relay(),           activeSource(),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
            // All 36 pairs are compared in both directions, which also shows that no source is
            // less than itself, as std::map requires.
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
        }
    }
    EXPECT_TRUE(activeSource() == activeSource());
    // A DJ with an empty name has the same name as the playlist, so only the kinds, 1 and 0, tell
    // them apart.
    EXPECT_FALSE(activeSource::dj(utf8("")) == activeSource::playlist());

    // As a map key: one title per source.
    std::map<activeSource, std::string> latest;
    latest[activeSource::dj(utf8("bob"))] = "b";
    latest[activeSource::dj(utf8("alice"))] = "a";
    latest[activeSource::dj(utf8("alice"))] = "a2";
    latest[activeSource::playlist()] = "p";
    // Four writes leave three entries, because the second write for "alice" finds the first one's
    // key and replaces "a" with "a2".
    EXPECT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest.begin()->second, "p");
    EXPECT_EQ(latest[activeSource::dj(utf8("alice"))], "a2");
}

TEST(activeSource, assignmentCopiesKindAndName)
{
    activeSource current = activeSource::playlist();
    current = activeSource::dj(utf8("alice"));
    EXPECT_EQ(current.m_kind, 1);
    EXPECT_EQ(s(current.m_name), "alice");
    // Going back from a named source must also drop the name. A leftover "alice" would make this
    // unequal to a fresh playlist() although the kinds match.
    current = activeSource::playlist();
    EXPECT_EQ(current.m_kind, 0);
    EXPECT_TRUE(current.m_name.empty());
    const activeSource copy(current);
    EXPECT_TRUE(copy == activeSource::playlist());
}
