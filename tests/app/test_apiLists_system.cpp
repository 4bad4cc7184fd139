// The real vt_coder's admin API on its playlists, calendar events and DJ
// accounts, over HTTP on 127.0.0.1, each reply compared byte for byte.

#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;

namespace {

// The line feed belongs to the expected bytes: the response element starts on a line of its own.
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// The length is counted from the expected body, so a reply whose Content-Length disagrees with its
// bytes fails even when its XML is right. The header names are followed by a colon without a
// space.
std::string okXml(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The whole reply to a request with that seq and content.
std::string reply(const std::string& seq, const std::string& content) {
    return okXml(kXml + "<response seq=\"" + seq + "\">\n" + content + "</response>\n");
}

// The text goes in as it is, so callers pass it already escaped, as in "DJ `cy&apos; already
// exists".
std::string errorElement(const std::string& text) { return "<error>" + text + "</error>\n"; }

using apiTest::form;

// Names starting with a dot are left out, which also drops the "." and ".." entries. A folder that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order, and the tests compare by position.
    std::sort(names.begin(), names.end());
    return names;
}

// The calendar fields that put an event on the air now for an hour, every
// week on this weekday, so that an aborted run stays in the calendar.
std::vector<std::pair<std::string, std::string>> onAirNow() {
    // The order of the returned pairs matters: the events test reads timing[0] as the start time
    // and timing[2] as the repeat mask.
    const time_t current = time(nullptr);
    // Starting a minute in the past puts the event inside its hour as soon as it is added: at
    // 14:30:20 it starts at 14:29:20.
    const time_t start = current - 60;
    struct tm now, t;
    localtime_r(&current, &now);
    localtime_r(&start, &t);
    // In the first minute of a day the start would fall on yesterday, while the repeat bit names
    // today. At 00:00:30 the start would be 23:59:30, so it is moved to 00:00:00 today. The comma
    // keeps both assignments under the if.
    if (t.tm_mday != now.tm_mday) t = now, t.tm_hour = t.tm_min = t.tm_sec = 0;
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &t);
    // One bit for each weekday, with Sunday as bit 0: on a Wednesday tm_wday is 3 and the mask is
    // 8.
    return {{"starttime", clock}, {"duration", "01:00:00"}, {"repeat", std::to_string(1 << now.tm_wday)}};
}

// One running coder serves the whole suite, so what a test changes is seen by the next. The tests
// count on running in the order written: the DJ test expects ann's account, which the events test
// deletes at its end, and the events test expects an empty calendar.
class ApiListsSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_files = new systest::tempDir;
        const systest::tempDir& d = *s_files;
        // Only archive and prio are named in the configuration. The folder other exists to hold a
        // file that must be refused.
        systest::shell("mkdir -p " + systest::shellQuoted(d / "archive") + " " + systest::shellQuoted(d / "prio") +
                       " " + systest::shellQuoted(d / "other"));
        // The outcome is kept and checked in SetUp, so a failure to make the audio files is
        // reported by the tests themselves.
        s_ok = systest::makeMp3(d / "a.mp3", 440, 20, "Alpha", "Artist") &&
               systest::makeMp3(d / "b.mp3", 660, 20, "Beta", "Artist");
        // The unnamed streams are closed at the end of their statements, so the lists are complete
        // on disk before the coder starts and reads them.
        std::ofstream(d / "master.lst") << (d / "a.mp3") << "\n" << (d / "b.mp3") << "\n";
        std::ofstream(d / "archive/kept.lst") << (d / "b.mp3") << "\n";
        std::ofstream(d / "other/outside.lst") << (d / "a.mp3") << "\n";
        // The first password holds a colon and the second login an ampersand, to cover a value
        // with a separator and a name that needs escaping in XML. With shuffle=0 the playlist
        // keeps its order.
        s_coder = new coderRun("playlistfile=" + (d / "master.lst") + "\narchive=" + (d / "archive") +
                               "/\nplaylists=" + (d / "prio") +
                               "/\nshuffle=0\n"
                               "djlogin_1=ann\ndjpassword_1=ann:pw\ndjpriority_1=2\n"
                               "djlogin_2=b&b\ndjpassword_2=bpw\ndjpriority_2=1\n");
    }
    static void TearDownTestSuite() {
        // The coder goes first, because it works on files inside the temporary folder that is
        // removed next.
        delete s_coder;
        delete s_files;
        s_coder = nullptr;
        s_files = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_ok);
        ASSERT_TRUE(s_coder->started()) << s_coder->failure();
    }
    void TearDown() override {
        // The coder's own account is printed only after a failed test; a comparison of replies
        // alone seldom shows what went wrong inside the program.
        if (HasFailure()) std::fprintf(stderr, "%s\n", s_coder->failure().c_str());
    }
    static std::string file(const std::string& name) { return *s_files / name; }
    // The whole reply to the operation with these fields.
    static std::string op(const std::string& name, const std::string& seq,
                          const std::vector<std::pair<std::string, std::string>>& fields = {}) {
        // Returns the raw reply, so status line and headers are compared along with the body. Here
        // op and seq come first and the test's fields follow in their given order.
        std::vector<std::pair<std::string, std::string>> all{{"op", name}, {"seq", seq}};
        all.insert(all.end(), fields.begin(), fields.end());
        return s_coder->api(form(all)).raw;
    }

    static systest::tempDir* s_files;
    static coderRun* s_coder;
    static bool s_ok;
};
systest::tempDir* ApiListsSystem::s_files = nullptr;
coderRun* ApiListsSystem::s_coder = nullptr;
bool ApiListsSystem::s_ok = false;

// Name and path are put in unescaped, so a caller with "r&b" must pass "r&amp;b".
std::string playlistElement(const std::string& name, const std::string& path) {
    return "<playlist>\n\t<name>" + name + "</name>\n\t<path>" + path + "</path>\n</playlist>\n";
}

TEST_F(ApiListsSystem, PlaylistsAreListedAddedAndDeleted) {
    // The part that stays the same through the test, up to where the playlist elements begin. The
    // later lists append their elements and the closing tags to it.
    const std::string listed = "<data>\n<currentplaylist>master</currentplaylist>\n"
                               "<masterplaylist>master</masterplaylist>\n<playlists>\n";
    EXPECT_EQ(op("listplaylists", "1"),
              reply("1", listed + playlistElement("master", file("master.lst")) + "</playlists>\n</data>\n"));
    EXPECT_EQ(op("playlistdata", "2", {{"name", "master"}}),
              reply("2", "<data><playlist total=\"2\">\n<entry>" + file("a.mp3") + "</entry>\n<entry>" +
                             file("b.mp3") + "</entry>\n</playlist></data>\n"));
    // Pages count from 0: with one entry a page, page 1 holds the second entry, b.mp3. The total
    // still gives the whole list's length, 2.
    EXPECT_EQ(op("playlistdata", "3", {{"name", "master"}, {"max", "1"}, {"page", "1"}}),
              reply("3", "<data><playlist total=\"2\">\n<entry>" + file("b.mp3") + "</entry>\n</playlist></data>\n"));

    // A list from entry fields is written into the archive; a file is registered where it lies.
    EXPECT_EQ(op("addplaylist", "4",
                 {{"name", "r&b"}, {"format", "list"}, {"entry0", file("b.mp3")}, {"entry1", file("a.mp3")}}),
              reply("4", ""));
    EXPECT_EQ(op("addplaylist", "5", {{"name", "kept"}, {"format", "file"}, {"filename", file("archive/kept.lst")}}),
              reply("5", ""));
    // The program chooses the rest of the written file's name after "r&b_", so the test has to
    // learn it from the folder. Sorting puts kept.lst first.
    std::vector<std::string> archived = filesIn(file("archive"));
    ASSERT_EQ(archived.size(), 2u);
    EXPECT_EQ(archived[0], "kept.lst");
    // An rfind limited to position 0 asks whether the name starts with the prefix.
    EXPECT_EQ(archived[1].rfind("r&b_", 0), 0u);
    const std::string written = file("archive/" + archived[1]);
    // The entries follow the numbers of their fields, b.mp3 before a.mp3, the reverse of the
    // master list. Each line ends in CR LF.
    EXPECT_EQ(systest::readFile(written), file("b.mp3") + "\r\n" + file("a.mp3") + "\r\n");
    const std::string withBoth = listed + playlistElement("kept", file("archive/kept.lst")) +
                                 playlistElement("master", file("master.lst"));
    // The escaped prefix replaces the raw one: substr(4) drops the four bytes of "r&b_" and keeps
    // the part the program chose.
    const std::string escapedPath = file("archive/r&amp;b_") + archived[1].substr(4);
    // The list comes sorted by name, kept before master before r&b, not in the order of adding.
    EXPECT_EQ(op("listplaylists", "6"),
              reply("6", withBoth + playlistElement("r&amp;b", escapedPath) + "</playlists>\n</data>\n"));
    EXPECT_EQ(op("playlistdata", "7", {{"name", "r&b"}}),
              reply("7", "<data><playlist total=\"2\">\n<entry>" + file("b.mp3") + "</entry>\n<entry>" +
                             file("a.mp3") + "</entry>\n</playlist></data>\n"));

    // A file outside the playlist folders is refused, by name or through "..".
    for (const std::string& f : {file("other/outside.lst"), file("archive/../other/outside.lst")}) {
        SCOPED_TRACE(f);
        // The second path begins with the archive folder's own path and leaves it only through
        // "..", so comparing the start of the text would not be enough to refuse it. The error
        // quotes the path as it was sent.
        EXPECT_EQ(op("addplaylist", "8", {{"name", "out"}, {"format", "file"}, {"filename", f}}),
                  reply("8", errorElement("registerPlaylistFile The file " + f +
                                          " is not a file in the archive or playlists folder")));
    }
    // The refused file must not have been registered under its name either.
    EXPECT_EQ(op("playlistdata", "9", {{"name", "out"}}), reply("9", errorElement("(out) out not found")));

    // deletefile=1 removes the written file; anything else keeps it.
    EXPECT_EQ(op("deleteplaylist", "10", {{"name", "r&b"}, {"deletefile", "1"}}), reply("10", ""));
    // The playlist leaves the list although its file stays.
    EXPECT_EQ(op("deleteplaylist", "11", {{"name", "kept"}, {"deletefile", "yes"}}), reply("11", ""));
    // Both halves at once: the file of r&b is gone and kept.lst is still there.
    EXPECT_EQ(filesIn(file("archive")), std::vector<std::string>{"kept.lst"});
    EXPECT_EQ(op("deleteplaylist", "12", {{"name", "master"}}),
              reply("12", errorElement("You cannot delete the main playlist")));
    // The list is back to what it was at the start, which the events test needs for its playlist
    // event on master.
    EXPECT_EQ(op("listplaylists", "13"),
              reply("13", listed + playlistElement("master", file("master.lst")) + "</playlists>\n</data>\n"));
}

// The password shown is the mask, whatever the account holds. A ban is an extra element after
// enabled, absent for a DJ who is not banned. The name must be passed escaped.
std::string djElement(const std::string& name, int priority, bool enabled, const std::string& banned = "") {
    return "<dj>\n<name>" + name + "</name>\n<password>****</password>\n<priority>" + std::to_string(priority) +
           "</priority>\n<enabled>" + (enabled ? "1" : "0") + "</enabled>\n" + banned + "</dj>\n";
}

std::string djList(const std::string& elements) { return "<data>\n<djlist>\n" + elements + "</djlist>\n</data>\n"; }

// Local time with plain, unpadded numbers. tm_year counts from 1900 and tm_mon from 0, hence the
// two additions: tm_mon 2 is written as month 3.
std::string bannedUntil(time_t t) {
    struct tm l;
    localtime_r(&t, &l);
    return "<banned>\n<year>" + std::to_string(l.tm_year + 1900) + "</year>\n<month>" + std::to_string(l.tm_mon + 1) +
           "</month>\n<day>" + std::to_string(l.tm_mday) + "</day>\n<hour>" + std::to_string(l.tm_hour) +
           "</hour>\n<minute>" + std::to_string(l.tm_min) + "</minute>\n<second>" + std::to_string(l.tm_sec) +
           "</second>\n</banned>\n";
}

// The password the configuration file gives the login, once the program has written it back.
std::string writtenPassword(coderRun& coder, const std::string& login) {
    // Read anew at each call, so a request for /writeconfig must come first or the file still
    // shows the older state.
    const std::vector<std::string> lines = systest::splitLines(systest::readFile(coder.file("vt.conf")));
    for (const std::string& l : lines)
        if (l.compare(0, 8, "djlogin_") == 0 && l.substr(l.find('=') + 1) == login) {
            // The number that ties login and password together is what stands between "djlogin_",
            // 8 characters long, and the equals sign. From "djlogin_3=cy" it takes "3" and looks
            // for "djpassword_3=".
            const std::string key = "djpassword_" + l.substr(8, l.find('=') - 8) + "=";
            for (const std::string& p : lines)
                if (p.compare(0, key.size(), key) == 0) return p.substr(key.size());
        }
    // Reached when the login is not in the file or has no password line.
    return "(none)";
}

TEST_F(ApiListsSystem, DJsAreListedAddedModifiedKickedUnkickedAndDeleted) {
    // Both accounts are disabled here because no calendar event is running for them.
    EXPECT_EQ(op("listdjs", "1"), reply("1", djList(djElement("ann", 2, false) + djElement("b&amp;b", 1, false))));
    EXPECT_EQ(op("adddj", "2", {{"name", "cy"}, {"password", "cy:pw"}, {"priority", "3"}}), reply("2", ""));
    // The refusal must leave the account as it was; the later look at cy still shows priority 3.
    EXPECT_EQ(op("adddj", "3", {{"name", "cy"}, {"password", "x"}, {"priority", "3"}}),
              reply("3", errorElement("DJ `cy&apos; already exists")));
    EXPECT_EQ(op("adddj", "4", {{"name", "dee"}, {"priority", "3"}}), reply("4", errorElement("Password is missing")));
    EXPECT_EQ(op("listdjs", "5", {{"name", "cy"}}), reply("5", djList(djElement("cy", 3, false))));

    // A read-modify-write sends the hidden password back: only the priority changes.
    EXPECT_EQ(op("modifydj", "6", {{"name", "cy"}, {"password", "****"}, {"priority", "5"}}), reply("6", ""));
    EXPECT_EQ(op("listdjs", "7", {{"name", "cy"}}), reply("7", djList(djElement("cy", 5, false))));
    // The API shows only the mask, so the stored password can be checked only in the file the
    // program writes back.
    ASSERT_EQ(s_coder->get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(writtenPassword(*s_coder, "cy"), "cy:pw");
    // With anything but the mask the password is replaced, colon included.
    EXPECT_EQ(op("modifydj", "8", {{"name", "cy"}, {"password", "new:pw"}, {"priority", "5"}}), reply("8", ""));
    ASSERT_EQ(s_coder->get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(writtenPassword(*s_coder, "cy"), "new:pw");
    EXPECT_EQ(op("modifydj", "9", {{"name", "zz"}, {"password", "p"}, {"priority", "1"}}),
              reply("9", errorElement("DJ `zz&apos; could not be found")));

    // A ban of an hour, in local time; the second may have turned meanwhile.
    const time_t before = time(nullptr);
    EXPECT_EQ(op("kickdj", "10", {{"name", "cy"}, {"duration", "1:00:00"}}), reply("10", ""));
    const time_t after = time(nullptr);
    const std::string listed = op("listdjs", "11", {{"name", "cy"}});
    bool matched = false;
    // The ban was set at some second between before and after, so each of them is tried with the
    // hour added: 1:00:00 is 3600 seconds. Comparing with one reading alone would fail now and
    // then.
    for (time_t t = before; t <= after && !matched; ++t)
        matched = listed == reply("11", djList(djElement("cy", 5, false, bannedUntil(t + 3600))));
    EXPECT_TRUE(matched) << listed;
    EXPECT_EQ(op("unkickdj", "12", {{"name", "cy"}}), reply("12", ""));
    EXPECT_EQ(op("listdjs", "13", {{"name", "cy"}}), reply("13", djList(djElement("cy", 5, false))));
    // unkickdj needs a name, whereas the kickdj below may leave it out and then means the DJ on
    // the air.
    EXPECT_EQ(op("unkickdj", "14"), reply("14", errorElement("No name provided")));

    // No DJ on the air: a normal reply, and the log says why nothing happened.
    EXPECT_EQ(op("kickdj", "15"), reply("15", ""));
    // Waits for the line, since the reply may arrive before the log record does.
    EXPECT_TRUE(s_coder->waitLog("W [DJMGR] No active DJ available to ban."));

    EXPECT_EQ(op("deletedj", "16", {{"name", "cy"}}), reply("16", ""));
    EXPECT_EQ(op("deletedj", "17", {{"name", "cy"}}), reply("17", errorElement("deleteDJ `cy&apos; does not exist.")));
    // cy is gone and the two configured accounts are unchanged, as the next test expects them.
    EXPECT_EQ(op("listdjs", "18"), reply("18", djList(djElement("ann", 2, false) + djElement("b&amp;b", 1, false))));
    // The password never reaches the log.
    for (const std::string& l : s_coder->log()) {
        EXPECT_EQ(l.find("cy:pw"), std::string::npos) << l;
        EXPECT_EQ(l.find("new:pw"), std::string::npos) << l;
    }
}

// The list lines of one event as listevents gives them.
std::string eventList(const std::string& events) { return "<data><eventlist>\n" + events + "</eventlist></data>\n"; }

TEST_F(ApiListsSystem, EventsAreListedAddedAbortedAndDeleted) {
    // Nothing before this test adds an event, so the ids given out below start at 1.
    EXPECT_EQ(op("listevents", "1"), reply("1", eventList("")));
    // Event types are matched by case: "playlist" is accepted further down.
    EXPECT_EQ(op("addevent", "2", {{"type", "Playlist"}, {"name", "master"}}),
              reply("2", errorElement("Event type Playlist is not supported.")));
    EXPECT_EQ(op("addevent", "3", {{"type", "relay"}, {"url", ""}}), reply("3", errorElement("Relay url cannot be empty")));

    // ann's account is enabled while her event runs.
    const auto timing = onAirNow();
    auto fields = timing;
    fields.insert(fields.end(), {{"type", "dj"}, {"name", "ann"}, {"archive", "0"}});
    EXPECT_EQ(op("addevent", "4", fields), reply("4", "<data><id>1</id></data>"));
    fields = timing;
    fields.insert(fields.end(), {{"type", "playlist"}, {"name", "master"}, {"priority", "3"}});
    EXPECT_EQ(op("addevent", "5", fields), reply("5", "<data><id>2</id></data>"));
    const std::string annOn = reply("6", djList(djElement("ann", 2, true) + djElement("b&amp;b", 1, false)));
    // The schedule enables the account some time after the reply to addevent, so the list is
    // polled. Each poll sends seq 6 again, because the expected reply contains it.
    EXPECT_TRUE(systest::waitFor([&] { return op("listdjs", "6") == annOn; }, 20));
    // Gives a pair, the DJ event first and the playlist event second. The closing tag, the flag
    // and the id are searched as one piece, so a flag cannot be credited to the wrong event.
    const auto active = [&](const std::string& seq) {
        const std::string events = op("listevents", seq);
        return std::make_pair(events.find("</dj>\n<active>1</active>\n<id>1</id>\n") != std::string::npos,
                              events.find("</playlist>\n<active>1</active>\n<id>2</id>\n") != std::string::npos);
    };
    EXPECT_TRUE(systest::waitFor([&] { return active("7") == std::make_pair(true, true); }, 20));

    // One event aborted, then all; they stay in the calendar until deleted.
    EXPECT_EQ(op("abortevent", "8", {{"id", "1"}}), reply("8", ""));
    // No waiting here: an abort must have taken effect by the time it is answered, and must leave
    // the other event running.
    EXPECT_EQ(active("9"), std::make_pair(false, true));
    EXPECT_EQ(op("listdjs", "10", {{"name", "ann"}}), reply("10", djList(djElement("ann", 2, false))));
    // An empty id is an error; only a request without the field aborts all events.
    EXPECT_EQ(op("abortevent", "11", {{"id", ""}}), reply("11", errorElement("id value is out of range")));
    EXPECT_EQ(op("abortevent", "12"), reply("12", ""));
    EXPECT_EQ(active("13"), std::make_pair(false, false));

    const std::string events = op("listevents", "14");
    // The attributes not sent for an event show their defaults, here loopatend 0 and shuffle
    // inherit of the playlist event. The two spaces after "calendar" are part of the reply.
    const std::string djEvent = "<event type=\"dj\">\n<dj archive=\"0\">ann</dj>\n<active>0</active>\n<id>1</id>\n"
                                "<calendar  starttime=\"" + timing[0].second + "\" duration=\"01:00:00\" repeat=\"" +
                                timing[2].second + "\" />\n</event>\n";
    const std::string playlistEvent =
        "<event type=\"playlist\">\n<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"3\" >master</playlist>\n"
        "<active>0</active>\n<id>2</id>\n<calendar  starttime=\"" + timing[0].second +
        "\" duration=\"01:00:00\" repeat=\"" + timing[2].second + "\" />\n</event>\n";
    EXPECT_EQ(events, reply("14", eventList(djEvent + playlistEvent)));

    // The number at the start of the id is what counts: "2x" removes event 2, and the repeated
    // request no longer finds it.
    EXPECT_EQ(op("deleteevent", "15", {{"id", "2x"}}), reply("15", ""));
    EXPECT_EQ(op("deleteevent", "16", {{"id", "2"}}), reply("16", errorElement("id not found")));
    EXPECT_EQ(op("listevents", "17"), reply("17", eventList(djEvent)));

    // deletedj removes the DJ's events once the account is gone, and only then.
    // Weekly on another day, so that the schedule leaves it alone today.
    const std::string otherDay = std::to_string(((std::stoi(timing[2].second) << 1) & 0x7F) | (timing[2].second == "64"));
    EXPECT_EQ(op("addevent", "18", {{"type", "dj"}, {"name", "ghost"}, {"starttime", "03:00:00"}, {"repeat", otherDay}}),
              reply("18", "<data><id>3</id></data>"));
    // ghost has an event but no account, so the deletion is refused and event 3 has to survive it.
    EXPECT_EQ(op("deletedj", "19", {{"name", "ghost"}}),
              reply("19", errorElement("deleteDJ `ghost&apos; does not exist.")));
    EXPECT_EQ(op("deletedj", "20", {{"name", "ann"}}), reply("20", ""));
    // Event 1 went with ann's account and only ghost's is left. It was added without a duration,
    // so its calendar element has none.
    EXPECT_EQ(op("listevents", "21"),
              reply("21", eventList("<event type=\"dj\">\n<dj archive=\"inherit\">ghost</dj>\n<active>0</active>\n"
                                    "<id>3</id>\n<calendar  starttime=\"03:00:00\" repeat=\"" + otherDay +
                                    "\" />\n</event>\n")));
    EXPECT_EQ(op("deleteevent", "22", {{"id", "3"}}), reply("22", ""));
    EXPECT_EQ(op("listdjs", "23"), reply("23", djList(djElement("b&amp;b", 1, false))));
}

} // namespace
