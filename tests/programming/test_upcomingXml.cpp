// The XML of the coming titles: titles from tags or from file names as
// usemetadata and metadatapattern say, sequence numbers, soon, escaping, and
// what a file that cannot be read leaves.

#include "managerTestSupport.h"

using namespace pltest;
using uniString::utf8;

namespace {

// The fixture writes three music files whose tags differ in what they hold, and the tests list
// them in a master list. getNextEntry gives a result with the entry, its look-ahead and the soon
// entry; getUpcomingXML then loads the tags into that same result and returns the text. The calls
// must come in this order, and a file removed between them makes the loading fail.
class upcomingXml : public managerTest {
protected:
    void SetUp() override {
        managerTest::SetUp();
        registerTagDecoder();
        writeTaggedFile(path("music/tagged.mp3"), "Song & Dance", "Artist", "Album");
        // Has no tag text at all, so its title can come only from the file name.
        writeTaggedFile(path("music/Band - Tune.mp3"), "", "", "");
        writeTaggedFile(path("music/titled.mp3"), "Only <Title>", "", "");
    }
    // Every call makes its own manager after setting the options, so each case starts at the first
    // file of its list. The list text is one full path per line, built from the bare names.
    std::string xmlOf(const std::vector<std::string>& files, const std::string& opts) {
        options("shuffle=0\n" + opts);
        playlistManager m;
        std::string text;
        for (const auto& f : files) text += path("music/" + f + ".mp3") + "\n";
        m.init(utf8(write("master.lst", text)), utf8(m_playlists), utf8(m_archive));
        playlistEntryResult r = m.getNextEntry();
        return m.getUpcomingXML(r).toStdString();
    }
};

struct xmlCase {
    const char* what;
    std::vector<std::string> files;
    const char* options;
    const char* xml;
};

// Sequence 1 is the entry itself and the look-ahead follows, so nextlookahead=2 gives three
// titles. The soon element repeats title 2, the next one to play, and is left out when the
// look-ahead is 0. In the looping case two files must fill four places, so they come round again
// as 3 and 4. A metadatapattern changes only the title taken from a name: "Band - Tune" becomes
// "Tune" while the tagged file keeps its tag title.
static const xmlCase kXml[] = {
    {"titles from tags and file names, with soon",
     {"tagged", "Band - Tune", "titled"},
     "nextlookahead=2\n",
     "<extension>\n"
     "\t<title seq=\"1\">Artist - Song &amp; Dance</title>\n"
     "\t<title seq=\"2\">Band - Tune</title>\n"
     "\t<title seq=\"3\">Only &lt;Title&gt;</title>\n"
     "\t<soon>Band - Tune</soon>\n"
     "</extension>\n"},
    {"usemetadata off: file names only",
     {"tagged", "titled"},
     "nextlookahead=1\nusemetadata=0\n",
     "<extension>\n"
     "\t<title seq=\"1\">tagged</title>\n"
     "\t<title seq=\"2\">titled</title>\n"
     "\t<soon>titled</soon>\n"
     "</extension>\n"},
    {"metadatapattern picks the title out of the name",
     {"Band - Tune", "tagged"},
     "nextlookahead=1\nmetadatapattern=*/%R - %N.*\n",
     "<extension>\n"
     "\t<title seq=\"1\">Tune</title>\n"
     "\t<title seq=\"2\">Artist - Song &amp; Dance</title>\n"
     "\t<soon>Artist - Song &amp; Dance</soon>\n"
     "</extension>\n"},
    {"displaymetadatapattern shapes the tag titles",
     {"tagged"},
     "nextlookahead=0\ndisplaymetadatapattern=%N (%A)\n",
     "<extension>\n"
     "\t<title seq=\"1\">Song &amp; Dance (Album)</title>\n"
     "</extension>\n"},
    {"a looping list refills to fill the look-ahead",
     {"tagged", "titled"},
     "nextlookahead=3\n",
     "<extension>\n"
     "\t<title seq=\"1\">Artist - Song &amp; Dance</title>\n"
     "\t<title seq=\"2\">Only &lt;Title&gt;</title>\n"
     "\t<title seq=\"3\">Artist - Song &amp; Dance</title>\n"
     "\t<title seq=\"4\">Only &lt;Title&gt;</title>\n"
     "\t<soon>Only &lt;Title&gt;</soon>\n"
     "</extension>\n"},
};

TEST_F(upcomingXml, titlesOfTheEntryAndItsLookAhead) {
    for (const auto& k : kXml) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(xmlOf(k.files, k.options), k.xml);
    }
}

TEST_F(upcomingXml, theEntriesOfTheResultAreLoaded) {
    options("shuffle=0\nnextlookahead=1\n");
    initMaster({"tagged", "titled"});
    playlistEntryResult r = m_manager.getNextEntry();
    // The text is dropped here; the call is made for the tags it loads into r.
    m_manager.getUpcomingXML(r);
    EXPECT_TRUE(r.m_entry.loaded());
    EXPECT_EQ(r.m_entry.tags().getText("TALB").toStdString(), "Album");
    // Must stop the test when it fails, since the next check indexes the first element.
    ASSERT_EQ(r.m_upcoming.size(), 1u);
    EXPECT_TRUE(r.m_upcoming[0].loaded());
    EXPECT_TRUE(r.m_soon.loaded());
    EXPECT_DOUBLE_EQ(r.m_entry.seconds(), 1.5);
}

// The first failure ends the loading: the entries after it keep file-name titles.
TEST_F(upcomingXml, aFileThatCannotBeReadLeavesFileNameTitles) {
    options("shuffle=0\nnextlookahead=2\n");
    // The file has to exist while the list is read and the entry chosen. It is removed only after
    // getNextEntry, so the failure falls into getUpcomingXML.
    write("music/gone.mp3", "x");
    initMaster({"tagged", "gone", "titled"});
    playlistEntryResult r = m_manager.getNextEntry();
    std::filesystem::remove(music("gone"));
    // "titled" shows that loading stopped: that file is readable, and its tag would have given
    // "Only <Title>".
    EXPECT_EQ(m_manager.getUpcomingXML(r).toStdString(),
              "<extension>\n"
              "\t<title seq=\"1\">Artist - Song &amp; Dance</title>\n"
              "\t<title seq=\"2\">gone</title>\n"
              "\t<title seq=\"3\">titled</title>\n"
              "\t<soon>gone</soon>\n"
              "</extension>\n");
    EXPECT_TRUE(m_log.contains("W Could not load metadata because could not open file " + music("gone")));
    EXPECT_FALSE(r.m_upcoming[1].loaded());
}

TEST_F(upcomingXml, aLookAheadFromACommandHasTitlesToo) {
    options("shuffle=0\nnextlookahead=1\n");
    // The script prints two paths in one run: the first becomes the entry and the second its
    // look-ahead.
    const std::string cmd = script("pick.sh", "echo " + music("titled") + "; echo '" + music("Band - Tune") + "'\n");
    initMaster({"#!" + cmd});
    playlistEntryResult r = m_manager.getNextEntry();
    EXPECT_EQ(m_manager.getUpcomingXML(r).toStdString(),
              "<extension>\n"
              "\t<title seq=\"1\">Only &lt;Title&gt;</title>\n"
              "\t<title seq=\"2\">Band - Tune</title>\n"
              "\t<soon>Band - Tune</soon>\n"
              "</extension>\n");
}

} // namespace
