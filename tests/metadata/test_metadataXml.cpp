/*
 * Checks the conversions between a metadata record, a filename with its pattern, and two XML
 * documents: the song form with elements such as name and artist, and the frame-id form with
 * elements such as TIT2. Most tests compare whole documents byte for byte, so tabs, line ends and
 * element order are part of what is fixed here. fillSong supplies the record that several tests
 * share, and the output of one conversion is often fed into the opposite one. The last tests cover
 * reader errors, the logging of filenames that do not fit, and conversions running in several
 * threads at once.
 */
#include "metadata/metadataXml.h"

#include "config/config.h"
#include "metadata/metadata.h"
#include "support/logger.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using uniString::utf8;

// Starts the frame-id form and the output of both XML converters. The song form written from a
// record or a filename goes without it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string str(const utf8& s)
{
    return s.toStdString();
}

metadata::metaValue_base* plain(const char* text)
{
    return new plainTextValue({utf8(text)});
}

// A record as the tag readers leave it: no encoder entry.
void fillSong(metadata& m)
{
    // The entries are stored out of identifier order and TIT2 appears twice, so the tests can see
    // sorting and the choice of the first title. The picture is there to show that it appears in
    // neither XML form.
    m.set("TYER", plain("1999"));
    m.set("TIT2", plain("Tom & Jerry <live>"));
    m.set("TPE1", plain("Band's \"best\""));
    m.set("TALB", plain("Album"));
    m.set("COMM", new metadata::metaValue<ID3V2::comment_t>({"eng", "desc", "Nice > bad"}));
    m.set("TCON", new metadata::metaValue<ID3V2::genreList>({"(17)Rock"}));
    m.set("TXXX", new userTextValue({"replaygain_track_gain", "-3 dB"}));
    m.set("TIT2", plain("Second"));
    m.set("APIC", new metadata::metaValue<ID3V2::picture_t>({"image/png", "3", "cover", "AAAA"}));
}

TEST(metadataXml, songFormOfRecord)
{
    const metadata empty;
    // Each of the six song fields keeps its line: a missing one leaves just two tabs and a line
    // end.
    EXPECT_EQ(str(empty.toOldXML()),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n"
              "\t</song>\n</metadata>\n");

    metadata m;
    fillSong(m);
    // The order is name, artist, album, comment, genre, year, not identifier order. Only the first
    // TIT2 is used, and the genre line carries the value's text, which is 17 for "(17)Rock".
    EXPECT_EQ(str(m.toOldXML()),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t<name>Tom &amp; Jerry &lt;live&gt;</name>\n"
              "\t\t<artist>Band&apos;s &quot;best&quot;</artist>\n"
              "\t\t<album>Album</album>\n"
              "\t\t<comment>Nice &gt; bad</comment>\n"
              "\t\t<genre>17</genre>\n"
              "\t\t<year>1999</year>\n"
              "\t</song>\n</metadata>\n");

    // A null value reads as empty text.
    metadata withNull;
    withNull.set("TIT2", nullptr);
    withNull.set("TPE1", plain("A"));
    EXPECT_EQ(str(withNull.toOldXML()),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t\n\t\t<artist>A</artist>\n\t\t\n\t\t\n\t\t\n\t\t\n"
              "\t</song>\n</metadata>\n");
}

TEST(metadataXml, frameIdFormOfRecord)
{
    EXPECT_EQ(str(metadata().toNewXML(utf8())), kDecl + "<metadata>\n</metadata>\n");

    metadata m;
    fillSong(m);
    m.set("TPE2", nullptr);                                // null: no fragment
    m.set("TXXX", new userTextValue({"empty text", ""}));  // empty fragment: no line
    // The expected text is split between TCON and TIT2, because that is where a TENC line sorts in
    // when a copy is written further down.
    const std::string body = "<COMM language=\"eng\" id=\"desc\">Nice &gt; bad</COMM>\n"
                             "<TALB>Album</TALB>\n"
                             "<TCON v1=\"17\">Rock</TCON>\n";
    // Both titles appear here, unlike in the song form, and the user text with an empty text
    // leaves no line behind.
    const std::string rest = "<TIT2>Tom &amp; Jerry &lt;live&gt;</TIT2>\n"
                             "<TIT2>Second</TIT2>\n"
                             "<TPE1>Band&apos;s &quot;best&quot;</TPE1>\n"
                             "<TXXX id=\"replaygain_track_gain\">-3 dB</TXXX>\n"
                             "<TYER>1999</TYER>\n";
    const std::string extra = "<extension><title seq=\"1\">Next &amp; more</title></extension>\n";
    EXPECT_EQ(str(m.toNewXML(utf8(extra))), kDecl + "<metadata>\n" + body + rest + extra + "</metadata>\n");

    // The extra XML is appended as it is, without a line end of its own.
    EXPECT_EQ(str(m.toNewXML(utf8("<x/>"))), kDecl + "<metadata>\n" + body + rest + "<x/></metadata>\n");

    // A copy names this system as the encoder, in identifier order.
    const metadata copy(m);
    const std::string tenc = "<TENC>Strevix TELV/posix(linux x86) v" + getVersionString() + "</TENC>\n";
    EXPECT_EQ(str(copy.toNewXML(utf8())), kDecl + "<metadata>\n" + body + tenc + rest + "</metadata>\n");
}

TEST(metadataXml, frameIdElementNames)
{
    struct nameCase
    {
        const char* id;
        bool written;
    };
    // A name passes only with exactly four characters, each an ASCII capital or a digit. The row
    // with \xC3\x84 is four bytes long, so it is refused for its bytes and not its length; its
    // literal is split because B and C would otherwise be read as part of the hex escape.
    static const nameCase kNames[] = {
        {"TIT2", true}, {"1234", true},   {"T123", true},   {"tit2", false},      {"TIT", false},
        {"TIT22", false}, {"T<2>", false}, {"TI 2", false}, {"", false},         {"TI\n2", false},
        {"T\"X\"", false}, {"TI&2", false}, {"\xC3\x84" "BC", false}, {"TIT2 ", false},
    };
    metadata m;
    std::string expected;
    for (const nameCase& c : kNames)
    {
        EXPECT_EQ(isFrameIdElementName(c.id), c.written) << "[" << c.id << "]";
        // Every name goes into the record, the refused ones too. The document below must then hold
        // just the three accepted ones, sorted with digits before letters.
        m.set(c.id, plain("x"));
    }
    expected = kDecl + "<metadata>\n<1234>x</1234>\n<T123>x</T123>\n<TIT2>x</TIT2>\n</metadata>\n";
    EXPECT_EQ(str(m.toNewXML(utf8())), expected);
}

// "*/%G/%R - %A - %Y - %N.*" gives every token the forms carry.
const char* const kFullPattern = "*/%G/%R - %A - %Y - %N.*";
// Against the pattern above, * takes "/m", %G takes "Rock", and the parts between the " - "
// separators become artist, album and year. %N gets "Song", and the last * takes "mp3".
const char* const kFullPath = "/m/Rock/Band & Co - Album - 1999 - Song.mp3";

TEST(metadataXml, songFormFromFilename)
{
    // From a filename only the fields that were found get a line, so head and tail close around
    // them without the blank lines that a record's song form leaves.
    const std::string head = "<metadata>\n\t<length>0</length>\n\t<song>\n";
    const std::string tail = "\t</song>\n</metadata>\n";

    EXPECT_EQ(str(metadata::filenameToOldXML("/music/Tom & Jerry.mp3", "*/%N.*")),
              head + "\t\t<name>Tom &amp; Jerry</name>\n" + tail);

    // Song order, whatever the order in the pattern.
    EXPECT_EQ(str(metadata::filenameToOldXML(kFullPath, kFullPattern)),
              head +
                  "\t\t<name>Song</name>\n\t\t<artist>Band &amp; Co</artist>\n\t\t<album>Album</album>\n"
                  "\t\t<genre>Rock</genre>\n\t\t<year>1999</year>\n" +
                  tail);

    // Tokens that are not there write no line.
    EXPECT_EQ(str(metadata::filenameToOldXML("Song", "[%R - ]%N")), head + "\t\t<name>Song</name>\n" + tail);
    // The pattern has no %N, so the document holds an artist and no name; a match without a title
    // is still a match.
    EXPECT_EQ(str(metadata::filenameToOldXML("Band/x.mp3", "%R/*")), head + "\t\t<artist>Band</artist>\n" + tail);

    // A name that does not fit, or a bad pattern: the base name shares its line with </song>.
    const std::string fallback = head + "<name>Tom &amp; Jerry</name>\t</song>\n</metadata>\n";
    // The pattern wants a slash and this name has none, so the title falls back to the base name
    // without its extension.
    EXPECT_EQ(str(metadata::filenameToOldXML("Tom & Jerry.mp3", "*/%N.*")), fallback);
    // Here the pattern itself is at fault, since %x is no known token. The backslash counts as a
    // path separator, so the folder is dropped just as it would be with slashes.
    EXPECT_EQ(str(metadata::filenameToOldXML("C:\\music\\Tom & Jerry.mp3", "%x")), fallback);
    // A byte that is no UTF-8 becomes U+FFFD, so the document stays readable.
    EXPECT_EQ(str(metadata::filenameToOldXML("ab\xC3", "%N")),
              head + "<name>ab\xEF\xBF\xBD</name>\t</song>\n</metadata>\n");
}

TEST(metadataXml, frameIdFormFromFilename)
{
    const std::string head = kDecl + "<metadata>\n";

    // Identifier order, not indented.
    EXPECT_EQ(str(metadata::filenameToNewXML(kFullPath, kFullPattern, utf8())),
              head +
                  "<TALB>Album</TALB>\n<TCON>Rock</TCON>\n<TIT2>Song</TIT2>\n<TPE1>Band &amp; Co</TPE1>\n"
                  "<TYER>1999</TYER>\n</metadata>\n");

    const std::string extra = "<extension><title seq=\"1\">Next</title></extension>\n";
    EXPECT_EQ(str(metadata::filenameToNewXML("/a/Tom & Jerry.mp3", "*/%N.*", utf8(extra))),
              head + "<TIT2>Tom &amp; Jerry</TIT2>\n" + extra + "</metadata>\n");

    // The fallback gives the same TIT2 line as a match does and still appends the extra XML, so
    // the frame-id form does not show which way was taken.
    EXPECT_EQ(str(metadata::filenameToNewXML("Tom & Jerry.mp3", "*/%N.*", utf8(extra))),
              head + "<TIT2>Tom &amp; Jerry</TIT2>\n" + extra + "</metadata>\n");
    // A path that ends in a slash has an empty base name, which yields an empty TIT2 element and
    // not a missing one.
    EXPECT_EQ(str(metadata::filenameToNewXML("dir/", "*/%N.*", utf8())), head + "<TIT2></TIT2>\n</metadata>\n");
    EXPECT_EQ(str(metadata::filenameToNewXML("x", "[", utf8())), head + "<TIT2>x</TIT2>\n</metadata>\n");
}

TEST(metadataXml, frameIdToSongForm)
{
    // Holds things the converter must cope with: indentation, blanks around a title, a second
    // TIT2, a year, and a title element nested in extension.
    const std::string doc = "<?xml version=\"1.0\"?>\n<metadata>\n"
                            "  <TIT2> Tom &amp; Jerry </TIT2>\n  <TPE1>Band</TPE1>\n  <TALB>Album</TALB>\n"
                            "  <TYER>1999</TYER>\n  <TIT2>Second</TIT2>\n"
                            "  <extension><title>x</title></extension>\n</metadata>";
    // Only album, artist and name come over, in that order. The title is trimmed, the first TIT2
    // wins, and the year and the nested title are left out.
    EXPECT_EQ(str(metadata::newXMLToOldXML(utf8(doc))),
              kDecl +
                  "<metadata>\n<song>\n\t\t<album>Album</album>\n\t\t<artist>Band</artist>\n"
                  "\t\t<name>Tom &amp; Jerry</name>\n</song>\n</metadata>\n");

    // The reader decodes the entities and the writer encodes them again. Skipping either step
    // would give bare angle brackets or a doubly escaped &amp;lt;.
    EXPECT_EQ(str(metadata::newXMLToOldXML(utf8("<metadata><TIT2>&lt;T&gt;</TIT2></metadata>"))),
              kDecl + "<metadata>\n<song>\n\t\t<name>&lt;T&gt;</name>\n</song>\n</metadata>\n");
    EXPECT_EQ(str(metadata::newXMLToOldXML(utf8("<metadata/>"))), kDecl + "<metadata>\n<song>\n</song>\n</metadata>\n");
    // Another root holds nothing the form takes.
    EXPECT_EQ(str(metadata::newXMLToOldXML(utf8("<other><TIT2>x</TIT2></other>"))),
              kDecl + "<metadata>\n<song>\n</song>\n</metadata>\n");

    // Back from the frame-id form of a record.
    metadata m;
    fillSong(m);
    // Comment, genre and year are present in the frame-id form but do not survive this direction,
    // so a round trip loses them.
    EXPECT_EQ(str(metadata::newXMLToOldXML(m.toNewXML(utf8("<extension/>\n")))),
              kDecl +
                  "<metadata>\n<song>\n\t\t<album>Album</album>\n\t\t<artist>Band&apos;s &quot;best&quot;</artist>\n"
                  "\t\t<name>Tom &amp; Jerry &lt;live&gt;</name>\n</song>\n</metadata>\n");
}

TEST(metadataXml, songToFrameIdForm)
{
    const std::string doc = "<metadata><length>0</length><song><name>Tom &amp; Jerry</name>"
                            "<artist>Band</artist><album>Album</album><comment>c</comment>"
                            "<genre>17</genre><year>1999</year></song></metadata>";
    // The same three fields are taken in this direction, again with album first and the title
    // last. Length, comment, genre and year are dropped.
    EXPECT_EQ(str(metadata::oldXMLToNewXML(utf8(doc))),
              kDecl +
                  "<metadata>\n\t\t<TALB>Album</TALB>\n\t\t<TPE1>Band</TPE1>\n"
                  "\t\t<TIT2>Tom &amp; Jerry</TIT2>\n</metadata>\n");

    EXPECT_EQ(str(metadata::oldXMLToNewXML(utf8("<metadata><song><name>Only</name></song></metadata>"))),
              kDecl + "<metadata>\n\t\t<TIT2>Only</TIT2>\n</metadata>\n");
    // The name must lie inside song; directly under metadata it is ignored without an error.
    EXPECT_EQ(str(metadata::oldXMLToNewXML(utf8("<metadata><name>not in song</name></metadata>"))),
              kDecl + "<metadata>\n</metadata>\n");

    // The song forms that this system writes convert over.
    metadata m;
    fillSong(m);
    // The input has no XML declaration, so the converter has to read documents without one.
    EXPECT_EQ(str(metadata::oldXMLToNewXML(m.toOldXML())),
              kDecl +
                  "<metadata>\n\t\t<TALB>Album</TALB>\n\t\t<TPE1>Band&apos;s &quot;best&quot;</TPE1>\n"
                  "\t\t<TIT2>Tom &amp; Jerry &lt;live&gt;</TIT2>\n</metadata>\n");
    // The blank lines that an empty record leaves in its song form are mere white space and must
    // not turn into empty elements.
    EXPECT_EQ(str(metadata::oldXMLToNewXML(metadata().toOldXML())), kDecl + "<metadata>\n</metadata>\n");
    // The fallback layout, with the name on the same line as the closing song tag, must read like
    // the regular one.
    EXPECT_EQ(str(metadata::oldXMLToNewXML(metadata::filenameToOldXML("Tom & Jerry.mp3", "*/%N.*"))),
              kDecl + "<metadata>\n\t\t<TIT2>Tom &amp; Jerry</TIT2>\n</metadata>\n");
    EXPECT_EQ(str(metadata::oldXMLToNewXML(metadata::filenameToOldXML(kFullPath, kFullPattern))),
              kDecl +
                  "<metadata>\n\t\t<TALB>Album</TALB>\n\t\t<TPE1>Band &amp; Co</TPE1>\n"
                  "\t\t<TIT2>Song</TIT2>\n</metadata>\n");
}

// The converters hand the XML reader's own error to the caller.
TEST(metadataXml, readerErrorPassesThrough)
{
    // Covers empty input, elements left open or closed in the wrong order, text without a root, an
    // unknown entity and a second root.
    static const char* const kBad[] = {
        "", "<metadata>", "<metadata><song></metadata>", "just text", "<metadata>&bogus;</metadata>",
        "<metadata></metadata><metadata/>", "<metadata><TIT2>x</TIT2>",
    };
    for (const char* doc : kBad)
    {
        SCOPED_TRACE(doc);
        // The expected message comes from parsing the same text directly, so the test does not
        // depend on the reader's exact wording.
        std::string expected;
        try
        {
            xmlNode::parseString(doc);
        }
        catch (const std::runtime_error& e)
        {
            expected = e.what();
        }
        // Also catches a document that parsed without error: expected is then empty, rfind does
        // not return 0, and the test stops.
        ASSERT_EQ(expected.rfind("XML parser error: ", 0), 0u);

        // Both converters are static members with the same signature, so plain function pointers
        // in one list can run them through the same check.
        for (auto convert : {&metadata::newXMLToOldXML, &metadata::oldXMLToNewXML})
        {
            try
            {
                convert(utf8(doc));
                // Without this line a converter that swallowed the error and returned some
                // document would pass.
                ADD_FAILURE() << "no error";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
    }
}

TEST(metadataXml, nodeText)
{
    // A null node is allowed and gives the default, so callers need not check for a node first.
    EXPECT_EQ(str(xmlNodeText(nullptr, "/metadata/TIT2", utf8("default"))), "default");

    const std::unique_ptr<xmlNode> root = xmlNode::parseString("<metadata><TIT2> T \xC3\xA9 </TIT2><TPE1/></metadata>");
    // Blanks around the text are trimmed, while the one inside and the two-byte letter stay.
    EXPECT_EQ(str(xmlNodeText(root.get(), "/metadata/TIT2", utf8("d"))), "T \xC3\xA9");
    // A path without a leading slash starts at the given node; one with a slash starts with the
    // name of the root itself.
    EXPECT_EQ(str(xmlNodeText(root.get(), "TIT2", utf8("d"))), "T \xC3\xA9");
    // An element that exists but is empty gives empty text. The default is for an element that is
    // not found, as in the next two checks.
    EXPECT_EQ(str(xmlNodeText(root.get(), "/metadata/TPE1", utf8("d"))), "");
    EXPECT_EQ(str(xmlNodeText(root.get(), "/metadata/TALB", utf8("d"))), "d");
    EXPECT_EQ(str(xmlNodeText(root.get(), "/other/TIT2", utf8("d"))), "d");
}

// Keeps the type and text of every message it is given.
class captureElement final : public WEX_logger::logger_element
{
public:
    // Keeps a reference to the caller's list, which must therefore outlive this element and the
    // logger that uses it.
    explicit captureElement(std::vector<std::pair<char, std::string>>& out) : m_out(out) {}
    void attach() override {}
    void log(const WEX_logger::message& m) override
    {
        // A message without a msg field is kept with empty text, so an unexpected one still shows
        // up in the comparison.
        const auto it = m.fields().find(utf8("msg"));
        m_out.emplace_back(m.type(), it == m.fields().end() ? std::string() : str(it->second));
    }
    void detach() override {}

private:
    std::vector<std::pair<char, std::string>>& m_out;
};

// A name that does not fit is logged once as an error with the parser's message;
// one that fits logs nothing.
TEST(metadataXml, filenameFailuresAreLogged)
{
    // Declared outside the inner block so that it is still there after the logger has been
    // destroyed.
    std::vector<std::pair<char, std::string>> lines;
    {
        Tthread<WEX_logger::logger> logger;
        logger.addElement(new captureElement(lines));
        logger.start();
        // The conversions report through this global pointer, so it is set only once the logger is
        // running.
        g_logger = &logger;

        // The first three calls fail, each for its own reason: no slash in the name, an unknown
        // token, and an optional part that is never closed. The last three fit and must add no
        // line.
        metadata::filenameToTitle("Song.mp3", "*/%N.*");
        metadata::filenameToOldXML("x", "%q");
        metadata::filenameToNewXML("x", "[", utf8());
        metadata::filenameToNewXML("a/b.c", "*/%N.*", utf8());
        metadata::filenameToTitle("a/b.c", "*/%N.*");
        metadata::filenameToOldXML("b.c", "%N.c");

        // The order matters: the global pointer is cleared before the logger goes away, then the
        // stop message ends its thread, and join waits for that. Only afterwards is lines read,
        // when no thread can still write to it.
        g_logger = nullptr;
        logger.log(loggerStopMessage());
        logger.join();
    }
    const std::vector<std::pair<char, std::string>> expected = {
        {'E', "Failure converting filename to metadata Premature end of data (*/)"},
        {'E', "Failure converting filename to metadata Unknown symbol %q"},
        {'E', "Failure converting filename to metadata Unterminated optional sequence in pattern"},
    };
    EXPECT_EQ(lines, expected);
}

// Broadcasters, title threads and the playlist manager convert at the same time.
TEST(metadataXml, concurrentConversions)
{
    // All threads read this one record and none changes it. The reference results below are made
    // before any thread starts.
    metadata song;
    fillSong(song);
    const utf8 newForm = song.toNewXML(utf8());
    const utf8 oldForm = song.toOldXML();
    const utf8 fromName = metadata::filenameToNewXML(kFullPath, kFullPattern, utf8());
    const utf8 fallback = metadata::filenameToNewXML("Song.mp3", "*/%N.*", utf8());
    const utf8 converted = metadata::oldXMLToNewXML(oldForm);

    std::vector<std::thread> threads;
    // Sized before the threads start, with one slot per thread, so no two threads write the same
    // element and no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go out of
        // scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
            {
                // Copying inside the loop makes the threads clone the same values at the same
                // time. The encoder entry that the copy gains does not appear in the song form, so
                // the result must still equal oldForm.
                const metadata copy(song);
                failures[t] += copy.toOldXML() != oldForm;
                failures[t] += metadata::filenameToNewXML(kFullPath, kFullPattern, utf8()) != fromName;
                // Runs the failure path next to the matching one, since a name without a slash
                // does not fit this pattern.
                failures[t] += metadata::filenameToNewXML("Song.mp3", "*/%N.*", utf8()) != fallback;
                failures[t] += metadata::oldXMLToNewXML(oldForm) != converted;
                // Checks only that some document came back, as no reference text is kept for this
                // direction.
                failures[t] += metadata::newXMLToOldXML(newForm).empty();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // The threads only count mismatches, and the assertions are made here after the join, one per
    // thread.
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
