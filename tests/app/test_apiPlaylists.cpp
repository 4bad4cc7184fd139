// The admin API's playlist operations on a real playlist manager: the
// registry listed, one playlist's entries whole and by page, lists added from
// a file or from entry fields, playlists deleted with or without their file,
// and files outside the playlist folders refused.

#include "apiOpsSupport.h"

namespace {

using apiOps::errorElement;
using apiOps::framed;

// Sends each playlist operation through call() and compares the whole reply text, so one byte too
// many or too few in the framing fails a test. The helpers write real files and register them on
// m_playlistManager directly, which sets up a registry without the operation under test. Results
// are read back from the reply, from the manager's registry and from the files on disk. A test
// starts with just "master" registered and an empty m_archive; the failure tests rely on this when
// they check that a refused request left both unchanged.
class apiPlaylists : public apiOps::apiOpsTest {
protected:
    // A list of n music files named e0.mp3 .. e<n-1>.mp3, registered as name.
    void registerNumbered(const std::string& name, int n) {
        std::string text;
        // write() creates the file and returns its path, so the list holds one full path per line.
        // The files have to match the paths entry() builds for the same number.
        for (int i = 0; i < n; ++i) text += write("music/e" + std::to_string(i) + ".mp3", "x") + "\n";
        // The name also becomes the list's file name: "a<b" is stored as archive/a<b.lst.
        const std::string p = write("archive/" + name + ".lst", text);
        m_playlistManager->registerPlaylist(uniString::utf8(name), uniString::utf8(p), false);
    }
    // The line a reply is expected to hold for file number i. It builds the path without creating
    // anything, so registerNumbered() must have run with n greater than i.
    std::string entry(int i) const { return "<entry>" + path("music/e" + std::to_string(i) + ".mp3") + "</entry>\n"; }
    // The names come out in the registry's key order, not in the order of registration. Expected
    // lists therefore have to be sorted, as in "dropped", "in", "master".
    std::vector<std::string> registeredNames() {
        std::vector<std::string> names;
        for (const auto& p : m_playlistManager->getRegisteredPlaylists()) names.push_back(p.first);
        return names;
    }
};

// "master" is both the current and the master playlist here because the test selects no other. Its
// entry comes first since the names are listed in order and "master" sorts before "rock".
TEST_F(apiPlaylists, listsTheRegistryWithTheCurrentAndMasterPlaylistEscaped) {
    const std::string odd = write("archive/odd.lst", music("c") + "\n");
    // The name holds all three characters that would break the markup, so the reply is only well
    // formed if the name is escaped on output. The registry itself keeps it raw.
    m_playlistManager->registerPlaylist(uniString::utf8("rock & <roll>"), uniString::utf8(odd), false);
    const std::string expected = framed("1", "<data>\n"
                                             "<currentplaylist>master</currentplaylist>\n"
                                             "<masterplaylist>master</masterplaylist>\n"
                                             "<playlists>\n"
                                             "<playlist>\n\t<name>master</name>\n\t<path>" +
                                                 m_master +
                                                 "</path>\n</playlist>\n"
                                                 "<playlist>\n\t<name>rock &amp; &lt;roll&gt;</name>\n\t<path>" +
                                                 odd +
                                                 "</path>\n</playlist>\n"
                                                 "</playlists>\n"
                                                 "</data>\n");
    // The first argument selects the operation. The other tests leave the op field out and still
    // get their answer, so the handlers do not depend on it.
    EXPECT_EQ(call(API_listplaylists, {{"op", "listplaylists"}, {"seq", "1"}}), expected);
}

// The flag is a global that adds an element to replies. The replies expected by the other tests
// have no such element, so they need it to be false.
TEST_F(apiPlaylists, theRestartElementComesRightAfterTheOpeningLine) {
    g_restartNeeded = true;
    // The name is left out on purpose: the restart element has to come before an error as well as
    // before data. The quote in seq shows that the echoed value is escaped, since it stands in the
    // reply as &quot;.
    const std::string reply = call(API_deleteplaylist, {{"seq", "s\"1"}});
    EXPECT_EQ(reply, framed("s&quot;1", "<restart>1</restart>\n" + errorElement("Name is missing")));
}

TEST_F(apiPlaylists, playlistDataGivesEveryEntryOrOnePage) {
    registerNumbered("big", 25);
    struct pageCase {
        const char* max;
        const char* page;
        // A half-open range: first is included and end is not, so equal values mean an empty page.
        int first, end;  // the entries expected
    };
    // A page starts at max times page and is cut at the 25 entries: 10 and 2 give 20 to 24.
    // Leading digits count, so "7abc" and "1x" read as 7 and 1 and give 7 to 13. Cut to 32 bits, a
    // max of 4294967296 would become 0 and empty the page, and such a page number would become 0
    // and return entry 0. The product of two such values is 2 to the 64th, which would wrap to 0
    // and return the start of the list.
    static const pageCase cases[] = {
        {nullptr, nullptr, 0, 25}, {"10", "0", 0, 10},  {"10", "2", 20, 25},        {"10", "3", 0, 0},
        {"0", "0", 0, 0},          {"7abc", "1x", 7, 14}, {"4294967295", "1", 0, 0}, {"30", "0", 0, 25},
        // Sizes and pages past 32 bits neither wrap back to the start nor overflow.
        {"4294967296", "0", 0, 25}, {"1", "4294967296", 0, 0}, {"4294967296", "4294967296", 0, 0},
        {"99999999999999999999", "0", 0, 25}, {"99999999999999999999", "99999999999999999999", 0, 0},
        {"5", "4", 20, 25}, {"5", "5", 0, 0},
    };
    for (const auto& c : cases) {
        // A null pointer must not reach std::string, so a field that is not sent shows as "-" in
        // the trace.
        SCOPED_TRACE(std::string(c.max ? c.max : "-") + "/" + (c.page ? c.page : "-"));
        apiForm form{{"seq", "9"}, {"name", "big"}};
        // An absent field is left out of the form, not sent empty: with neither field the whole
        // list is returned, while just one of the two is an error.
        if (c.max) form["max"] = c.max;
        if (c.page) form["page"] = c.page;
        std::string entries;
        for (int i = c.first; i < c.end; ++i) entries += entry(i);
        // The total stays 25 for an empty page too, because it counts the list and not the entries
        // returned. A client can work out the number of pages from any reply.
        EXPECT_EQ(call(API_playlistdata, form),
                  framed("9", "<data><playlist total=\"25\">\n" + entries + "</playlist></data>\n"));
    }
}

// The playlist name appears in parentheses before each message, and is empty there when no name
// was sent. A name with markup shows that it is escaped in the prefix as well as in the message.
TEST_F(apiPlaylists, playlistDataFailuresNameThePlaylistEscaped) {
    registerNumbered("a<b", 3);
    struct failCase {
        apiForm form;
        // Written as it stands in the reply, with the markup characters already escaped.
        std::string error;
    };
    // Sending just one of max and page is refused, since neither has a default that would make
    // sense of the other. A value with no leading digit, such as "abc", is refused, though "7abc"
    // is read as 7 in the paging test; a minus sign is refused as well.
    const failCase cases[] = {
        {{{"seq", "1"}}, "() Name parameter can not be empty"},
        {{{"seq", "1"}, {"name", "a<b"}, {"max", "10"}}, "(a&lt;b) Both max and page parameters must be provided"},
        {{{"seq", "1"}, {"name", "a<b"}, {"page", "1"}}, "(a&lt;b) Both max and page parameters must be provided"},
        {{{"seq", "1"}, {"name", "x&y"}}, "(x&amp;y) x&amp;y not found"},
        {{{"seq", "1"}, {"name", "a<b"}, {"max", "-1"}, {"page", "0"}},
         "(a&lt;b) The field max is not a number of 0 or more"},
        {{{"seq", "1"}, {"name", "a<b"}, {"max", "10"}, {"page", "abc"}},
         "(a&lt;b) The field page is not a number of 0 or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(call(API_playlistdata, c.form), framed("1", errorElement(c.error)));
    }
    // A registered playlist whose file is gone: what was appended stays before the error.
    m_playlistManager->registerPlaylist(uniString::utf8("gone"), uniString::utf8(path("archive/gone.lst")), false);
    // Registering does not check that the file exists, so the missing file only shows when the
    // entries are read. The message then gives the registered path.
    EXPECT_EQ(call(API_playlistdata, {{"seq", "1"}, {"name", "gone"}}),
              framed("1", errorElement("(gone) no playlist file found " + path("archive/gone.lst"))));
}

TEST_F(apiPlaylists, aListFromEntryFieldsEndsAtTheFirstMissingFieldAndIsWrittenToTheArchive) {
    // entry2 is left out, so the fields are read as entry0, entry1 and then the end. entry3 is
    // valid by itself but is never reached, and music("c") must not appear in the file.
    const apiForm form{{"seq", "2"},          {"name", "mix"},           {"format", "list"},
                       {"entry0", music("a")}, {"entry1", music("b")},     {"entry3", music("c")}};
    EXPECT_EQ(call(API_addplaylist, form), framed("2", ""));
    const std::vector<std::string> files = filesIn(m_archive);
    // An assertion that stops the test, because the next lines index files[0].
    ASSERT_EQ(files.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix. The rest of
    // the generated file name is left open.
    EXPECT_EQ(files[0].rfind("mix_", 0), 0u);
    // Each entry ends in CR LF, the last one included. Two entries in the file prove that the list
    // stopped at the gap.
    EXPECT_EQ(read(m_archive + "/" + files[0]), music("a") + "\r\n" + music("b") + "\r\n");
    // Reading the list back through the other operation shows that the new name is registered at
    // once and that the CR of each line does not end up in the entry.
    EXPECT_EQ(call(API_playlistdata, {{"seq", "3"}, {"name", "mix"}}),
              framed("3", "<data><playlist total=\"2\">\n<entry>" + music("a") + "</entry>\n<entry>" + music("b") +
                              "</entry>\n</playlist></data>\n"));
    // An empty field ends the list as a missing one does.
    EXPECT_EQ(call(API_addplaylist, {{"seq", "4"}, {"name", "one"}, {"format", "list"}, {"entry0", music("a")},
                                     {"entry1", ""}, {"entry2", music("b")}}),
              framed("4", ""));
    // The manager is asked directly. One entry means that the empty entry1 stopped the reading
    // before entry2.
    playlistEntryList entries;
    m_playlistManager->getPlaylistEntries(uniString::utf8("one"), entries);
    EXPECT_EQ(entries.size(), 1u);
}

// Every case must fail before anything is written or registered; the two checks after the loop
// cover all of them together.
TEST_F(apiPlaylists, addPlaylistFailuresAreEncodedErrorElements) {
    struct failCase {
        apiForm form;
        std::string error;
    };
    // Most cases break one rule and keep the other fields usable, so the message shows which check
    // refused. Formats are compared with case, hence "File" is unknown. Byte positions count from
    // 0: in "mix" followed by 0x01 the bad byte is number 3. The slash plus 4096 letters makes
    // 4097 bytes, one over the entry limit. A line break in a name would begin a new statement in
    // the line-based configuration file, which is why it is refused and not escaped.
    const failCase cases[] = {
        {{{"seq", "1"}, {"format", "list"}, {"entry0", "x"}}, "Name is missing"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "file"}}, "Missing filename"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry1", music("a")}}, "Entry list is empty"},
        {{{"seq", "1"}, {"name", "n"}}, "Unknown format type "},
        {{{"seq", "1"}, {"name", "n"}, {"format", "File"}}, "Unknown format type File"},
        // Encoded: markup characters escaped, control bytes and bytes past 127 as references.
        {{{"seq", "1"}, {"name", "n"}, {"format", "<\x01\xC3\xA9>"}}, "Unknown format type &lt;\xC3\xA9&gt;"},
        // The list's name becomes part of a file name in the archive.
        {{{"seq", "1"}, {"name", "../x"}, {"format", "list"}, {"entry0", music("a")}},
         "writePlaylist The playlist name `../x&apos; cannot be used as a file name"},
        // A written list is read back by the loader, which runs command lines.
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", "#!touch /tmp/x"}},
         "writePlaylist Entry 0 is a command line or holds a line break or NUL; it cannot be written"},
        // What the configuration reader or the playlist reader would read otherwise.
        {{{"seq", "1"}, {"name", " "}, {"format", "list"}, {"entry0", music("a")}}, "The field name is only blanks"},
        {{{"seq", "1"}, {"name", "mix "}, {"format", "list"}, {"entry0", music("a")}},
         "The field name begins or ends with a blank, which the configuration file does not keep"},
        {{{"seq", "1"}, {"name", "a\\b"}, {"format", "file"}, {"filename", music("a")}},
         "The field name holds a backslash, which the configuration file reads as /"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "file"}, {"filename", " " + music("a")}},
         "The field filename begins or ends with a blank, which the configuration file does not keep"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", music("a")}, {"entry1", "back\\slash.mp3"}},
         "writePlaylist Entry 1 holds a backslash, which a playlist file reads as /"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", "\xEF\xBB\xBF" + music("a")}},
         "writePlaylist Entry 0 begins with a byte-order mark, which the first line of a playlist file drops"},
        // Names and entries that would not come back as sent from the files
        // and the XML lists.
        {{{"seq", "1"}, {"name", "a\nplaylistfilename_9=x"}, {"format", "list"}, {"entry0", music("a")}},
         "The field name holds a control character (0x0A) at byte 1"},
        {{{"seq", "1"}, {"name", "mix\x01"}, {"format", "list"}, {"entry0", music("a")}},
         "The field name holds a control character (0x01) at byte 3"},
        {{{"seq", "1"}, {"name", "Caf\xE9"}, {"format", "list"}, {"entry0", music("a")}},
         "The field name is not valid UTF-8 at byte 3"},
        {{{"seq", "1"}, {"name", std::string(70000, 'n')}, {"format", "list"}, {"entry0", music("a")}},
         "The field name is longer than 65280 bytes (70000)"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", music("a")}, {"entry1", music("b") + "\x7F"}},
         "The field entry1 holds a control character (0x7F) at byte " + std::to_string(music("b").size())},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", std::string(70000, 'e')}},
         "The field entry0 is longer than 4096 bytes (70000)"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "list"}, {"entry0", music("a")}, {"entry1", "/" + std::string(4096, 'e')}},
         "The field entry1 is longer than 4096 bytes (4097)"},
        {{{"seq", "1"}, {"name", "n"}, {"format", "file"}, {"filename", music("a") + "\r"}},
         "The field filename holds a control character (0x0D) at byte " + std::to_string(music("a").size())},
        {{{"seq", "1"}, {"name", "n"}, {"format", "file"}, {"filename", "/tmp/\xFF.lst"}},
         "The field filename is not valid UTF-8 at byte 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(call(API_addplaylist, c.form), framed("1", errorElement(c.error)));
    }
    // Compared with the full list of names, so a case that was refused but still registered its
    // playlist would show here.
    EXPECT_EQ(registeredNames(), std::vector<std::string>{"master"});
    // A list must be checked completely before its file is created. A bad entry1 after a good
    // entry0 may not leave a partial file behind.
    EXPECT_TRUE(filesIn(m_archive).empty());
}

TEST_F(apiPlaylists, aFileIsRegisteredOnlyWhenItLiesInTheArchiveOrPlaylistsFolder) {
    // A subfolder of the archive counts as inside it.
    const std::string inArchive = write("archive/sub/in.lst", music("a") + "\n");
    // The ending .txt is accepted too: where the file lies decides, not what it is called.
    const std::string inPlaylists = write("playlists/drop.txt", music("b") + "\n");
    const std::string outside = write("secret/conf.lst", "adminpassword=x\n");
    // Stops the test on failure, because without the link the case below would be refused merely
    // as a missing file and prove nothing about links.
    ASSERT_EQ(::symlink(outside.c_str(), (m_archive + "/link.lst").c_str()), 0);
    EXPECT_EQ(call(API_addplaylist, {{"seq", "1"}, {"name", "in"}, {"format", "file"}, {"filename", inArchive}}),
              framed("1", ""));
    EXPECT_EQ(call(API_addplaylist, {{"seq", "1"}, {"name", "dropped"}, {"format", "file"}, {"filename", inPlaylists}}),
              framed("1", ""));

    // The second and third paths begin with the archive's own path, so comparing the start of the
    // text would let them through. The decision has to be made on where the path really leads. A
    // folder is refused even inside the archive, as there is no list to read in it.
    const std::string refused[] = {
        outside,                                 // anywhere else
        m_archive + "/../secret/conf.lst",       // out through ".."
        m_archive + "/link.lst",                 // out through a link
        m_archive + "/missing.lst",              // not there: nothing to check
        m_archive + "/sub",                      // a folder
        "/etc/passwd",
    };
    for (const std::string& f : refused) {
        SCOPED_TRACE(f);
        // The message repeats the path as it was sent, not the place it resolves to. The same name
        // "x" can be used each time because no case registers it.
        EXPECT_EQ(call(API_addplaylist, {{"seq", "1"}, {"name", "x"}, {"format", "file"}, {"filename", f}}),
                  framed("1", errorElement("registerPlaylistFile The file " + f +
                                           " is not a file in the archive or playlists folder")));
    }
    // The two accepted files and the master list are there, and "x" is not.
    EXPECT_EQ(registeredNames(), (std::vector<std::string>{"dropped", "in", "master"}));
    const auto registry = m_playlistManager->getRegisteredPlaylists();
    // The registry keeps the path that was given, which later reads of the playlist use.
    EXPECT_EQ(registry.at("in"), inArchive);
}

// The order of the requests matters, since they share one queue: it has to be found empty after
// "true" and "yes" before the request with "1" fills it.
TEST_F(apiPlaylists, onlyCalcrgOneQueuesTheFilesForReplayGain) {
    const std::string list = write("archive/rg.lst", music("a") + "\n" + music("b") + "\n");
    EXPECT_EQ(call(API_addplaylist,
                   {{"seq", "1"}, {"name", "rg1"}, {"format", "file"}, {"filename", list}, {"calcrg", "true"}}),
              framed("1", ""));
    EXPECT_EQ(call(API_addplaylist, {{"seq", "1"}, {"name", "rg2"}, {"format", "list"}, {"entry0", music("c")},
                                     {"calcrg", "yes"}}),
              framed("1", ""));
    // With nothing queued the call still returns an object, whose path is empty. One file list and
    // one field list have been added by now, so both ways of adding ignore the other words.
    EXPECT_EQ(m_playlistManager->nextReplayGainFile().path().toStdString(), "");
    EXPECT_EQ(call(API_addplaylist,
                   {{"seq", "1"}, {"name", "rg3"}, {"format", "file"}, {"filename", list}, {"calcrg", "1"}}),
              framed("1", ""));
    // The first file of the list comes out first.
    EXPECT_EQ(m_playlistManager->nextReplayGainFile().path().toStdString(), music("a"));
}

// Both playlists are registered directly on the manager, and their files differ only in name, so
// the value of deletefile is what makes the difference.
TEST_F(apiPlaylists, deleteUnregistersAndRemovesTheFileOnlyForDeletefileOne) {
    const std::string keep = write("archive/keep.lst", music("a") + "\n");
    const std::string drop = write("archive/drop.lst", music("a") + "\n");
    m_playlistManager->registerPlaylist(uniString::utf8("keep"), uniString::utf8(keep), false);
    m_playlistManager->registerPlaylist(uniString::utf8("drop"), uniString::utf8(drop), false);
    // "yes" is not an error: the playlist is unregistered and the file stays, as if the field were
    // absent.
    EXPECT_EQ(call(API_deleteplaylist, {{"seq", "1"}, {"name", "keep"}, {"deletefile", "yes"}}), framed("1", ""));
    EXPECT_EQ(call(API_deleteplaylist, {{"seq", "2"}, {"name", "drop"}, {"deletefile", "1"}}), framed("2", ""));
    EXPECT_TRUE(exists(keep));
    EXPECT_FALSE(exists(drop));
    // Both names are gone, whether or not the file was removed.
    EXPECT_EQ(registeredNames(), std::vector<std::string>{"master"});

    struct failCase {
        apiForm form;
        std::string error;
    };
    // These cases depend on the calls above: "keep" is not found because it has just been deleted,
    // though its file still exists. The refusal for "master" is tried with deletefile=1, so that a
    // file removed before the name is checked would be noticed.
    const failCase cases[] = {
        {{{"seq", "3"}}, "Name is missing"},
        {{{"seq", "3"}, {"name", "master"}, {"deletefile", "1"}}, "You cannot delete the main playlist"},
        {{{"seq", "3"}, {"name", "keep"}}, "keep not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(call(API_deleteplaylist, c.form), framed("3", errorElement(c.error)));
    }
    // The refused delete must not have touched the master list's file.
    EXPECT_TRUE(exists(m_master));
}

// The check for seq comes before any work. The add request is complete apart from seq and would
// register "n" and write a file if the check came later.
TEST_F(apiPlaylists, withoutSeqNothingIsDone) {
    // Spelled out here because this reply has its own response element with a badsyntax attribute
    // and no seq to echo, unlike the framed replies.
    const std::string badSyntax =
        std::string(xmlHeader) + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>";
    EXPECT_EQ(call(API_addplaylist, {{"name", "n"}, {"format", "list"}, {"entry0", music("a")}}), badSyntax);
    // An empty seq counts as a missing one.
    EXPECT_EQ(call(API_deleteplaylist, {{"seq", ""}, {"name", "master"}}), badSyntax);
    EXPECT_EQ(call(API_listplaylists, {}), badSyntax);
    EXPECT_EQ(call(API_playlistdata, {{"name", "master"}}), badSyntax);
    EXPECT_EQ(registeredNames(), std::vector<std::string>{"master"});
    EXPECT_TRUE(filesIn(m_archive).empty());
}

} // namespace
