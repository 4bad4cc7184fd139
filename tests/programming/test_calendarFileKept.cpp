// The calendar file is the operator's: entries that cannot be used cost only
// themselves, a file that failed to load or was edited on disk is never
// replaced (the program's copy goes beside it), and what the program writes
// loads again to the same events.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "calendarTestSupport.h"

using namespace caltest;

namespace {

// Gives the events the same declaration and root element as the writer does, so the result serves
// both as a file to load and as the exact text expected of a written one.
std::string eventlist(const std::string& events) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n" + events + "</eventlist>\n";
}

// The name bob is also a search target: a later test changes it to rob to imitate an edit, so it
// has to occur in this text.
const std::string kDjEvent = "<event type=\"dj\">\n<dj archive=\"inherit\">bob</dj>\n"
                             "<calendar  starttime=\"22:00:00\" duration=\"01:00:00\" />\n</event>\n";
const std::string kRelayEvent = "<event type=\"relay\">\n<relay priority=\"2\" url=\"http://h:8000/s\" />\n"
                                "<calendar  starttime=\"06:00:00\" repeat=\"62\" />\n</event>\n";

} // namespace

// All the tests here work on one calendar.xml in the fixture's temporary folder. They look at that
// file and at the copies beside it to tell whether a write went to the file or next to it.
class calendarFileKept : public calendarTest {
protected:
    std::string path() { return m_dir.file("calendar.xml"); }
    // The files beside the calendar that hold the program's copies.
    std::vector<std::string> copies() {
        std::vector<std::string> out;
        DIR* dir = opendir(m_dir.path().c_str());
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // With position 0, rfind tests whether the name begins with the prefix. The dot at its
            // end keeps calendar.xml itself out, while anything else named after it counts, so a
            // stray file of that kind would show up in the tests.
            if (name.rfind("calendar.xml.", 0) == 0) out.push_back(m_dir.file(name));
        }
        closedir(dir);
        // readdir promises no order, so the names are sorted to let whole lists be compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(calendarFileKept, anEntryThatCannotBeUsedIsSkippedAndTheRestLoads) {
    struct badEntry {
        const char* event;
        const char* line;
    };
    // Each expected line stops just before the entry number, which depends on the place in the
    // file and is added in the loop that checks the log.
    static const badEntry cases[] = {
        {"<event type=\"relay\"><relay/><calendar/></event>",
         "W [CALENDARMGR] Bad entry. Relay url cannot be empty for entry number "},
        {"<event type=\"dj\"><dj>x</dj><calendar duration=\"1:30\"/></event>",
         "W [CALENDARMGR] Bad entry. duration \"1:30\" cannot be read for entry number "},
        {"<event type=\"dj\"><dj>x</dj><calendar startdate=\"2026-03-02\"/></event>",
         "W [CALENDARMGR] Bad entry. startdate \"2026-03-02\" cannot be read for entry number "},
        {"<event type=\"dj\"><dj>x</dj><calendar enddate=\"soon\"/></event>",
         "W [CALENDARMGR] Bad entry. enddate \"soon\" cannot be read for entry number "},
        {"<event type=\"playlist\"><playlist>x</playlist><calendar starttime=\"8\"/></event>",
         "W [CALENDARMGR] Bad entry. starttime \"8\" cannot be read for entry number "},
        {"<event type=\"relay\"><relay url=\"h\"/><calendar timeoffset=\"06:00\" repeat=\"128\"/></event>",
         "W [CALENDARMGR] Bad entry. timeoffset \"06:00\" cannot be read for entry number "},
    };
    std::string body;
    // A good event goes before each bad one, so the good ones have the even numbers 0, 2, 4 and so
    // on, and the bad ones the odd numbers. The relay event closes the list as entry 12.
    for (const badEntry& c : cases) body += kDjEvent + c.event;
    body += kRelayEvent;
    writeFile(path(), eventlist(body));
    testLog::capture log;
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    // Every good entry around the bad ones is there, in order.
    EXPECT_EQ(m_calendar.ids().size(), std::size(cases) + 1);
    // The first bad entry is number 1 and each later one is two further on, which makes the sixth
    // number 11.
    int entry = 1;
    for (const badEntry& c : cases) {
        EXPECT_TRUE(log.contains(c.line + std::to_string(entry))) << c.line;
        entry += 2;
    }
    // The relay event comes after the last bad entry, so finding it shows that reading went on to
    // the end of the list.
    EXPECT_NE(m_calendar.listEvents().find("url=\"http://h:8000/s\""), std::string::npos);
}

TEST_F(calendarFileKept, whatIsWrittenLoadsAgainToTheSameEvents) {
    // The six events between them cover what could get lost on the way: a duration longer than a
    // day, all the characters XML escapes, names beyond ASCII, a URL with a password, and events
    // with nearly every field empty.
    m_calendar.addPlaylistEvent("2026/03/02", "2026/12/31", "08:00:00", "150:30:15", "", "62", "1", "0", "4",
                                "Morning & \"news\" <1> '2'");
    m_calendar.addPlaylistEvent("", "", "", "", "", "", "", "", "", "Caf\xc3\xa9 \xe2\x99\xab");
    m_calendar.addDJEvent("", "2027/01/01", "20:00:00", "00:00:01", "06:00:00", "129", "1", "dj&one");
    // The reader trims names, so the two listings can agree only if the padding is already gone
    // from the event added here.
    m_calendar.addDJEvent("", "", "", "", "", "", "", "  padded dj  ");
    m_calendar.addRelayEvent("", "", "02:00:00", "", "03:30:00", "128", "http://u:p@h:9000/s?a=1&b='2'", "9");
    m_calendar.addRelayEvent("2026/03/03", "", "23:59:59", "00:00:00", "", "", "http://h/<x>", "");
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    const std::string written = readFile(path());
    const std::string listed = m_calendar.listEvents();

    // The second manager gets the same targets and the same clock as the first, so any difference
    // in the listings comes from the file.
    calendarManager again(&m_targets, [this] { return m_now; });
    ASSERT_TRUE(again.loadCalendarFile(path()));
    EXPECT_EQ(again.listEvents(), listed);
    // Events that have just been read count as saved: the load itself sets the state that later
    // changes are compared with.
    EXPECT_FALSE(again.hasUnsavedChanges());
    ASSERT_TRUE(again.writeCalendarFile(path()));
    EXPECT_EQ(readFile(path()), written);
}

TEST_F(calendarFileKept, aFileThatFailedToLoadIsNeverReplaced) {
    // One unescaped "&": the parser refuses the whole file.
    const std::string text = eventlist(kDjEvent + "<event type=\"dj\"><dj>a & b</dj><calendar/></event>\n");
    writeFile(path(), text);
    // This mode is set on purpose, so that the check on the copy's mode further down shows that it
    // was taken over from the calendar file.
    ASSERT_EQ(chmod(path().c_str(), 0640), 0);
    // The copy is named after the manager's clock, as date, dash and time. Fixing it at 10:20:30
    // on 2 March 2026 gives the suffix 20260302-102030 expected below.
    m_now = at(0, 10, 20, 30);
    ASSERT_FALSE(m_calendar.loadCalendarFile(path()));
    m_calendar.addDJEvent("", "", "09:00:00", "", "", "", "", "carol");

    testLog::capture log;
    std::string why;
    // The result is false although the events were stored, because it answers for the calendar
    // file itself. The reason, including where the events went, comes back through the second
    // argument.
    EXPECT_FALSE(m_calendar.writeCalendarFile(path(), &why));
    EXPECT_EQ(readFile(path()), text);
    const std::string copy = path() + ".20260302-102030";
    EXPECT_EQ(why, "Calendar file " + path() + " was not overwritten because it failed to load; the calendar was "
                   "written to " + copy);
    EXPECT_TRUE(log.contains("E [CALENDARMGR] " + why));
    EXPECT_NE(readFile(copy).find("<dj archive=\"inherit\">carol</dj>"), std::string::npos);
    // Its relay passwords are no more readable there than in the file.
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The mask leaves only the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // What went to the copy is kept, so a restart need not wait for it.
    EXPECT_FALSE(m_calendar.hasUnsavedChanges());
    // However often it is written, the run keeps one copy: unchanged, it is
    // not written again, and still said to be where the events are.
    const std::string first = readFile(copy);
    for (int i = 0; i < 3; ++i) {
        std::string again;
        EXPECT_FALSE(m_calendar.writeCalendarFile(path(), &again));
        EXPECT_EQ(again, why);
    }
    EXPECT_EQ(copies(), std::vector<std::string>{copy});
    EXPECT_EQ(readFile(copy), first);
    // A change later in the run, at another second, replaces that copy.
    m_now += 5;
    m_calendar.addDJEvent("", "", "10:00:00", "", "", "", "", "dora");
    EXPECT_FALSE(m_calendar.writeCalendarFile(path(), &why));
    EXPECT_EQ(copies(), std::vector<std::string>{copy});
    EXPECT_NE(readFile(copy).find(">dora</dj>"), std::string::npos);
    EXPECT_EQ(readFile(path()), text);
    calendarManager fromCopy;
    EXPECT_TRUE(fromCopy.loadCalendarFile(copy));
    // The two events are carol and dora. Nothing from the refused file is among them, as that load
    // added no events.
    EXPECT_EQ(fromCopy.ids().size(), 2u);
}

TEST_F(calendarFileKept, aFileChangedOnDiskIsLeftAsItIs) {
    struct change {
        const char* what;
        bool before;  // the file is there when the program reads it
        bool edit;    // and is then changed (or created) on disk
    };
    // The four rows are all the combinations of the two flags. Only edit decides the outcome: a
    // file that appears where there was none is protected just like one that was altered.
    static const change cases[] = {
        {"read and left alone", true, false},
        {"read and edited", true, true},
        {"absent and left absent", false, false},
        {"absent and created", false, true},
    };
    for (const change& c : cases) {
        SCOPED_TRACE(c.what);
        // The manager lives through all four rounds and only the files are cleared, so each load
        // has to set anew what the manager remembers of the file. Otherwise the edit in the second
        // round would still block the write in the third.
        std::remove(path().c_str());
        for (const std::string& copy : copies()) std::remove(copy.c_str());
        const std::string original = eventlist(kDjEvent);
        if (c.before) writeFile(path(), original);
        // The result is not checked, because it is false in the two rounds where the file is
        // absent.
        m_calendar.loadCalendarFile(path());
        m_calendar.addRelayEvent("", "", "", "", "", "", "http://new/", "");
        // Another editor keeps the size and the modification second.
        std::string edited = original;
        // Both names have three letters, so neither the size nor the time in seconds gives the
        // edit away; it can be noticed only by comparing the content.
        edited.replace(edited.find("bob"), 3, "rob");
        if (c.edit) writeFile(path(), edited);

        std::string why;
        const bool replaced = m_calendar.writeCalendarFile(path(), &why);
        EXPECT_EQ(replaced, !c.edit);
        if (c.edit) {
            EXPECT_EQ(readFile(path()), edited);
            // This one has to stop the test when it fails, because the lines below take the first
            // element of the list.
            ASSERT_EQ(copies().size(), 1u);
            EXPECT_EQ(why, "Calendar file " + path() +
                               " was not overwritten because it changed on disk since it was read; the calendar "
                               "was written to " + copies()[0]);
            EXPECT_NE(readFile(copies()[0]).find("http://new/"), std::string::npos);
        } else {
            EXPECT_NE(readFile(path()).find("http://new/"), std::string::npos);
            EXPECT_TRUE(copies().empty());
            // What the program wrote is its own again: the next write replaces it.
            m_calendar.addRelayEvent("", "", "", "", "", "", "http://newer/", "");
            // This works only if the manager remembers the text it has just written as the known
            // content. If it still compared with what it had loaded, it would take its own write
            // for somebody else's edit.
            EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
            EXPECT_NE(readFile(path()).find("http://newer/"), std::string::npos);
        }
    }
}

TEST_F(calendarFileKept, unsavedChangesAreThoseSinceTheLastLoadOrWrite) {
    writeFile(path(), eventlist(kDjEvent + kRelayEvent));
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    EXPECT_FALSE(m_calendar.hasUnsavedChanges());
    const int id = m_calendar.addDJEvent("", "", "", "", "", "", "", "dave");
    EXPECT_TRUE(m_calendar.hasUnsavedChanges());
    m_calendar.removeEvent(id);
    // Adding an event and removing it again leaves nothing unsaved, so the events themselves are
    // compared with the saved state. A flag set by each change would still be up here.
    EXPECT_FALSE(m_calendar.hasUnsavedChanges());
    m_calendar.removeEvent(1);
    EXPECT_TRUE(m_calendar.hasUnsavedChanges());
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_FALSE(m_calendar.hasUnsavedChanges());
    // A file that failed to load has nothing unsaved until something changes.
    writeFile(path(), "<eventlist>");
    EXPECT_FALSE(m_calendar.loadCalendarFile(path()));
    EXPECT_FALSE(m_calendar.hasUnsavedChanges());
}

// What the operator wrote that the program does not read (comments, unknown
// elements and attributes, an entry it skipped) survives: the file is written
// only when the events change, and not at all while an entry was skipped.
TEST_F(calendarFileKept, aFileWithWhatTheReaderSkipsIsKeptByteForByte) {
    // Two kinds of content are mixed here. The comment and the note element are passed over
    // silently, while the entry with the bad startdate is counted as skipped, and that one is what
    // blocks the rewrite later on.
    const std::string text = eventlist("<!-- the morning show -->\n" + kDjEvent +
                                       "<note>call Bob first</note>\n"
                                       "<event type=\"dj\"><dj>x</dj><calendar startdate=\"2026/13/45x\"/></event>\n" +
                                       kRelayEvent);
    writeFile(path(), text);
    testLog::capture log;
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    EXPECT_EQ(m_calendar.ids().size(), 2u);
    // True here means that the file needs no change: the events are still those that were read, so
    // the skipped entry does not matter yet.
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_EQ(readFile(path()), text);
    EXPECT_TRUE(copies().empty());

    m_calendar.addDJEvent("", "", "09:00:00", "", "", "", "", "carol");
    // Writing four times after a single change must still leave just one copy, as after a failed
    // load.
    for (int i = 0; i < 4; ++i) {
        std::string why;
        EXPECT_FALSE(m_calendar.writeCalendarFile(path(), &why));
        // Only the beginning is compared, because the message ends with the name of the copy,
        // which contains the time. The count of 1 is the dj entry; the note element is not an
        // entry.
        EXPECT_EQ(why.rfind("Calendar file " + path() + " was not overwritten because 1 of its entries could not be "
                            "read; the calendar was written to " + path() + ".", 0), 0u) << why;
    }
    EXPECT_EQ(readFile(path()), text);
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_NE(readFile(copies()[0]).find(">carol</dj>"), std::string::npos);
    // The notice outlasts the write that caused it, so it can still be asked for afterwards.
    EXPECT_EQ(m_calendar.copyNotice().rfind("Calendar file " + path() + " was not overwritten", 0), 0u);
}

TEST_F(calendarFileKept, aRewriteSaysOnceWhatItDoesNotKeep) {
    // The dj entry itself can be read in spite of its extra attributes, so no entry is skipped
    // here. That is why this file is rewritten with a warning, where the one in the test before
    // was left alone and got a copy.
    writeFile(path(), eventlist("<!-- one -->\n<!-- two -->\n<event type=\"dj\" color=\"red\">\n"
                                "<dj archive=\"inherit\" mood=\"x\">bob</dj>\n<note/>\n"
                                "<calendar  starttime=\"22:00:00\" />\n</event>\n<banner/>\n"));
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    testLog::capture log;
    // Unchanged: nothing written, nothing said.
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_EQ(log.count("was rewritten"), 0u);
    m_calendar.addDJEvent("", "", "09:00:00", "", "", "", "", "carol");
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    // The comments are only counted, and the rest is named by kind and not in file order: banner
    // comes before note although it stands last in the file.
    EXPECT_TRUE(log.contains("W [CALENDARMGR] Calendar file " + path() + " was rewritten without what its reader "
                             "passes over: 2 comments, attribute `color' of `event', attribute `mood' of `dj', "
                             "element `banner', element `note'"));
    EXPECT_NE(readFile(path()).find(">carol</dj>"), std::string::npos);
    m_calendar.addDJEvent("", "", "10:00:00", "", "", "", "", "dora");
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    // The second rewrite has nothing more to report, since the first one already replaced the file
    // with the program's own text.
    EXPECT_EQ(log.count("was rewritten"), 1u);
    EXPECT_TRUE(copies().empty());
}

TEST_F(calendarFileKept, aCalendarBehindALinkUpdatesTheTargetAndKeepsTheLink) {
    ASSERT_EQ(mkdir(m_dir.file("real").c_str(), 0755), 0);
    const std::string target = m_dir.file("real/events.xml");
    writeFile(target, eventlist(kDjEvent));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // The link's target is relative, and the system resolves it from the folder that holds the
    // link, so it leads to real/events.xml whatever the working directory is.
    ASSERT_EQ(symlink("real/events.xml", path().c_str()), 0);
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    m_calendar.addDJEvent("", "", "09:00:00", "", "", "", "", "carol");
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Renaming a new file onto this
    // path would turn the link into a plain file, and this check would catch that.
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readFile(target).find(">carol</dj>"), std::string::npos);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The program's own text now: the next change replaces it again.
    m_calendar.addDJEvent("", "", "10:00:00", "", "", "", "", "dora");
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_NE(readFile(target).find(">dora</dj>"), std::string::npos);
}

TEST_F(calendarFileKept, aPasswordInARelayUrlMakesTheFileOwnerOnly) {
    writeFile(path(), eventlist(kDjEvent));
    ASSERT_EQ(chmod(path().c_str(), 0644), 0);
    ASSERT_TRUE(m_calendar.loadCalendarFile(path()));
    m_calendar.addRelayEvent("", "", "", "", "", "", "http://h:8000/open", "");
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // A URL without a user and password leaves the mode alone, so the file stays readable for
    // everyone as the operator had it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    m_calendar.addRelayEvent("", "", "", "", "", "", "http://dj:secret@h:8000/s", "");
    ASSERT_TRUE(m_calendar.writeCalendarFile(path()));
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The user and password in the second URL reduce the mode to 0600, read and write for the
    // owner only, although the file had 0644 before.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(calendarFileKept, aMissingFileIsMadeEvenWithoutChanges) {
    ASSERT_FALSE(m_calendar.loadCalendarFile(path()));
    // A missing file is the exception to the rule that nothing is written without a change: an
    // empty list is created.
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_EQ(readFile(path()), eventlist(""));
    // Edited afterwards, with no change in the program: left as it is.
    writeFile(path(), eventlist(kDjEvent));
    // The edit on disk is no conflict as long as the program has nothing to save, so the call
    // returns true and does not touch the file.
    EXPECT_TRUE(m_calendar.writeCalendarFile(path()));
    EXPECT_EQ(readFile(path()), eventlist(kDjEvent));
}
