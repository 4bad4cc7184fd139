// The real vt_coder keeps the operator's files: the calendar file is never
// replaced after it failed to load or was edited on disk, bad entries cost
// only themselves, and a restart first writes what the admin API changed.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"
#include "support/xml.h"

using apiTest::coderRun;
using apiTest::httpReply;
using systest::countText;

namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";

std::string djEvent(const std::string& name) {
    return "<event type=\"dj\">\n<dj archive=\"inherit\">" + name + "</dj>\n"
           "<calendar  starttime=\"22:00:00\" startdate=\"2099/01/01\" duration=\"01:00:00\" />\n</event>\n";
}

// The files beside the calendar file that hold the program's copies.
std::vector<std::string> calendarCopies(const coderRun& coder) {
    std::vector<std::string> out;
    for (const std::string& name : testFiles::entriesOf(coder.dir()))
        if (name.rfind("calendar.xml.", 0) == 0) out.push_back(coder.file(name));
    return out;
}

std::string listEvents(coderRun& coder) { return coder.api("op=listevents&seq=l").body; }

const std::string kAddCarol = "op=addevent&seq=a&type=dj&name=carol&starttime=20:00:00&startdate=2099/01/01";

// Whether the text is one well-formed XML document.
bool wellFormed(const std::string& text) {
    try {
        return xmlNode::parseString(text) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

// Waits for the run after a restart: a second banner, and the API answering.
bool waitRestarted(coderRun& coder) {
    const std::string pid = "I [MAIN] PID: " + std::to_string(coder.process().pid());
    return coder.waitLog(pid, 30, 2) &&
           systest::waitFor([&] { return coder.api("op=nexttrack&seq=w").status == "HTTP/1.1 200 OK"; }, 30);
}

} // namespace

TEST(OperatorFilesSystem, ABadEntryAmongGoodOnesLoadsTheGoodOnes) {
    coderRun coder("", false, 30, [](coderRun& c) {
        std::ofstream(c.file("calendar.xml"))
            << kHead << djEvent("alice")
            << "<event type=\"relay\">\n<relay priority=\"1\" />\n<calendar  starttime=\"01:00:00\" />\n</event>\n"
            << "<event type=\"dj\">\n<dj>x</dj>\n<calendar  starttime=\"01:00:00\" duration=\"1:30\" />\n</event>\n"
            << djEvent("bob") << "</eventlist>\n";
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    const std::string listed = listEvents(coder);
    EXPECT_NE(listed.find(">alice</dj>"), std::string::npos) << listed;
    EXPECT_NE(listed.find(">bob</dj>"), std::string::npos) << listed;
    EXPECT_EQ(countText(listed, "<event "), 2u) << listed;
    EXPECT_EQ(0, coder.stop());
    const std::vector<std::string> log = coder.log();
    EXPECT_EQ(1u, systest::countOf(log, "W [CALENDARMGR] Bad entry. Relay url cannot be empty for entry number 1"));
    EXPECT_EQ(1u, systest::countOf(log, "W [CALENDARMGR] Bad entry. duration \"1:30\" cannot be read for entry "
                                        "number 2"));
}

TEST(OperatorFilesSystem, ACalendarThatFailedToLoadOrChangedOnDiskIsLeftAsItIs) {
    struct fileCase {
        const char* what;
        std::string atStart;  // the file when the program starts
        std::string edited;   // what another editor writes while it runs ("" for nothing)
        const char* reason;
    };
    const fileCase cases[] = {
        // One unescaped "&": the reader refuses the whole file.
        {"failed to load", kHead + djEvent("alice") + djEvent("bob & carol") + "</eventlist>\n", "",
         "it failed to load"},
        {"edited", kHead + djEvent("alice") + "</eventlist>\n", kHead + djEvent("alice") + djEvent("dave") +
         "</eventlist>\n", "it changed on disk since it was read"},
    };
    for (const fileCase& c : cases) {
        SCOPED_TRACE(c.what);
        coderRun coder("", false, 30, [&c](coderRun& run) { std::ofstream(run.file("calendar.xml")) << c.atStart; });
        ASSERT_TRUE(coder.started()) << coder.failure();
        EXPECT_EQ(std::string::npos, coder.api(kAddCarol).body.find("<error>"));
        if (!std::string(c.edited).empty()) std::ofstream(coder.file("calendar.xml"), std::ios::trunc) << c.edited;
        const std::string onDisk = systest::readFile(coder.file("calendar.xml"));

        // /writeconfig says so and where the calendar went.
        const httpReply written = coder.get("/writeconfig");
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", written.status) << written.raw;
        const std::string because = "was not overwritten because " + std::string(c.reason) +
                                    "; the calendar was written to " + coder.file("calendar.xml.");
        EXPECT_NE(written.body.find(because), std::string::npos) << written.body;
        EXPECT_EQ(0, coder.stop());

        EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), onDisk);
        const std::vector<std::string> copies = calendarCopies(coder);
        ASSERT_EQ(copies.size(), 1u);  // by /writeconfig; the stop finds nothing new for it
        for (const std::string& copy : copies)
            EXPECT_NE(systest::readFile(copy).find(">carol</dj>"), std::string::npos) << copy;
        // Said by /writeconfig and again at the stop.
        EXPECT_EQ(2u, systest::countOf(coder.log(), "E [CALENDARMGR] Calendar file " + coder.file("calendar.xml") +
                                                        " " + because));
    }
}

// The configuration file is rewritten before the restart, so the new run
// streams to the endpoint that setendpoint added and keeps the new event.
TEST(OperatorFilesSystem, ARestartKeepsWhatTheApiChanged) {
    systest::tempDir files;
    const std::string password = "rs" + std::to_string(::getpid());
    systest::peerServer server(files / "server", password);
    const std::string wav = files / "tone.wav";
    ASSERT_TRUE(systest::makeWav(wav, 440, 30));
    std::ofstream(files / "list.lst") << wav << "\n";
    coderRun coder("shuffle=0\nplaylistfile=" + (files / "list.lst") + "\n");
    ASSERT_TRUE(coder.started()) << coder.failure();

    const httpReply set = coder.api("op=setendpoint&seq=1&name=fresh&encoder=mp3&bitrate=64000&samplerate=44100&"
                                    "channels=2&protocol=1&ip=127.0.0.1&port=" + std::to_string(server.port()) +
                                    "&password=" + password);
    EXPECT_NE(set.body.find("<restart>1</restart>"), std::string::npos) << set.raw;
    EXPECT_EQ(std::string::npos, coder.api(kAddCarol).body.find("<error>"));

    // A configuration file that cannot be replaced refuses the restart.
    ASSERT_EQ(0, ::chmod(coder.file("vt.conf").c_str(), 0444));
    const httpReply refused = coder.api("op=restart&seq=2");
    EXPECT_NE(refused.body.find("<error>restart The configuration file was not written: Cannot open config file " +
                                coder.file("vt.conf") + " for writing because the file is read-only</error>"),
              std::string::npos)
        << refused.raw;
    const httpReply refusedPath = coder.get("/restart");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", refusedPath.status) << refusedPath.raw;
    // The first run's line (the log has a thread of its own), and no second.
    ASSERT_TRUE(coder.waitLog("I [MAIN] PID: ")) << coder.failure();
    EXPECT_EQ(1u, systest::countOf(coder.log(), "I [MAIN] PID: "));
    ASSERT_EQ(0, ::chmod(coder.file("vt.conf").c_str(), 0644));

    const httpReply restart = coder.api("op=restart&seq=3");
    EXPECT_EQ(restart.body.find("<error>"), std::string::npos) << restart.raw;
    ASSERT_TRUE(waitRestarted(coder)) << coder.failure();
    ASSERT_TRUE(systest::waitFor([&] { return server.audioBytes() > 8000; }, 60)) << coder.failure();
    EXPECT_NE(listEvents(coder).find(">carol</dj>"), std::string::npos);
    EXPECT_EQ(0, coder.stop());
    EXPECT_NE(systest::readFile(coder.file("vt.conf")).find("endpointname_1=fresh\n"), std::string::npos);
    // The refused restarts did not happen: one run before, one after.
    EXPECT_EQ(2u, systest::countOf(coder.log(), "I [MAIN] PID: "));
}

// Without changes a restart reads the files as the operator left them.
TEST(OperatorFilesSystem, ARestartWithoutChangesReadsTheEditedFiles) {
    coderRun coder("streamtitle=Before\n", false, 30,
                   [](coderRun& c) { std::ofstream(c.file("calendar.xml")) << kHead << djEvent("alice") << "</eventlist>\n"; });
    ASSERT_TRUE(coder.started()) << coder.failure();
    std::string conf = systest::readFile(coder.file("vt.conf"));
    conf.replace(conf.find("streamtitle=Before"), 18, "streamtitle=After!");
    std::ofstream(coder.file("vt.conf"), std::ios::trunc) << conf;
    std::ofstream(coder.file("calendar.xml"), std::ios::trunc) << kHead << djEvent("erin") << "</eventlist>\n";
    EXPECT_EQ(coder.get("/restart").status, "HTTP/1.1 200 OK");
    ASSERT_TRUE(waitRestarted(coder)) << coder.failure();
    EXPECT_EQ(systest::readFile(coder.file("vt.conf")), conf);
    EXPECT_NE(coder.api("op=getoptions&seq=o").body.find("<streamtitle>After!</streamtitle>"), std::string::npos);
    const std::string listed = listEvents(coder);
    EXPECT_NE(listed.find(">erin</dj>"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(">alice</dj>"), std::string::npos) << listed;
    EXPECT_EQ(0, coder.stop());
}

// A restart with new events and a calendar file edited on disk is refused
// once, with where the events went; the next one reads the edited file and
// says so.
TEST(OperatorFilesSystem, ARestartRefusedForTheCalendarSaysWhereItWentAndGoesNextTime) {
    coderRun coder("", false, 30, [](coderRun& c) {
        std::ofstream(c.file("calendar.xml")) << kHead << djEvent("alice") << "</eventlist>\n";
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    EXPECT_EQ(std::string::npos, coder.api(kAddCarol).body.find("<error>"));
    const std::string edited = kHead + djEvent("dave") + "</eventlist>\n";
    std::ofstream(coder.file("calendar.xml"), std::ios::trunc) << edited;

    const httpReply refused = coder.api("op=restart&seq=1");
    EXPECT_NE(refused.body.find("<error>restart Calendar file " + coder.file("calendar.xml") +
                                " was not overwritten because it changed on disk since it was read; the calendar "
                                "was written to " + coder.file("calendar.xml.")),
              std::string::npos)
        << refused.body;
    ASSERT_EQ(calendarCopies(coder).size(), 1u);
    EXPECT_NE(systest::readFile(calendarCopies(coder)[0]).find(">carol</dj>"), std::string::npos);
    // The first run's line (the log has a thread of its own), and no second.
    ASSERT_TRUE(coder.waitLog("I [MAIN] PID: ")) << coder.failure();
    EXPECT_EQ(1u, systest::countOf(coder.log(), "I [MAIN] PID: "));

    // The next one goes, and says that the next run does not have the events.
    const httpReply second = coder.api("op=restart&seq=2");
    EXPECT_EQ(second.body.find("<error>"), std::string::npos) << second.body;
    EXPECT_NE(second.body.find("<warning>restart Calendar file " + coder.file("calendar.xml") +
                               " was not overwritten because it changed on disk since it was read; the calendar "
                               "was written to " + calendarCopies(coder)[0] + "; the next run reads " +
                               coder.file("calendar.xml") + "</warning>"),
              std::string::npos)
        << second.body;
    ASSERT_TRUE(waitRestarted(coder)) << coder.failure();
    const std::string listed = listEvents(coder);
    EXPECT_NE(listed.find(">dave</dj>"), std::string::npos) << listed;
    EXPECT_EQ(countText(listed, "<event "), 1u) << listed;
    EXPECT_EQ(0, coder.stop());
    EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), edited);
}

// A name the file could not hold is refused; the file then survives
// /writeconfig, a restart and the stop with the events it had.
TEST(OperatorFilesSystem, ARefusedBadNameLeavesTheCalendarFileIntact) {
    const std::string original = kHead + djEvent("alice") + djEvent("bob") + "</eventlist>\n";
    coderRun coder("", false, 30, [&](coderRun& c) { std::ofstream(c.file("calendar.xml")) << original; });
    ASSERT_TRUE(coder.started()) << coder.failure();
    static const char* const kBadNames[] = {"bad%01name", "caf%E9", "two%0Alines", "tab%09%7F"};
    for (const char* name : kBadNames) {
        SCOPED_TRACE(name);
        const httpReply added = coder.api(std::string("op=addevent&seq=b&type=dj&starttime=20:00:00&name=") + name);
        EXPECT_NE(added.body.find("<error>"), std::string::npos) << added.body;
        EXPECT_TRUE(wellFormed(added.body)) << added.body;
    }
    const auto checkListed = [&coder](const char* when) {
        SCOPED_TRACE(when);
        const std::string listed = listEvents(coder);
        EXPECT_TRUE(wellFormed(listed)) << listed;
        EXPECT_EQ(countText(listed, "<event "), 2u) << listed;
        EXPECT_NE(listed.find(">alice</dj>"), std::string::npos) << listed;
        EXPECT_NE(listed.find(">bob</dj>"), std::string::npos) << listed;
    };
    checkListed("before the restart");
    EXPECT_EQ(coder.get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), original);
    EXPECT_EQ(coder.api("op=restart&seq=r").body.find("<error>"), std::string::npos);
    ASSERT_TRUE(waitRestarted(coder)) << coder.failure();
    checkListed("after the restart");
    EXPECT_EQ(0, coder.stop());
    EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), original);
    EXPECT_TRUE(calendarCopies(coder).empty());
    EXPECT_EQ(0u, systest::countOf(coder.log(), "E [CALENDARMGR]"));
}

// A calendar with what the reader passes over (a comment, an unknown element)
// and one entry it cannot read among good ones: a start and a stop leave it
// byte for byte; an event added through the API goes to one copy beside it,
// however often /writeconfig is called.
TEST(OperatorFilesSystem, ACalendarWithASkippedEntryIsKeptAndTheApiEventsGoToOneCopy) {
    const std::string original = kHead + "<!-- the weekday shows -->\n" + djEvent("alice") +
                                 "<note>ask Bob about Fridays</note>\n"
                                 "<event type=\"dj\">\n<dj>x</dj>\n<calendar  startdate=\"2099-01-01\" />\n</event>\n" +
                                 djEvent("bob") + "</eventlist>\n";
    const auto prepare = [&original](coderRun& c) { std::ofstream(c.file("calendar.xml")) << original; };
    {
        coderRun coder("", false, 30, prepare);
        ASSERT_TRUE(coder.started()) << coder.failure();
        EXPECT_EQ(countText(listEvents(coder), "<event "), 2u);
        EXPECT_EQ(0, coder.stop());
        EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), original);
        EXPECT_TRUE(calendarCopies(coder).empty());
    }
    coderRun coder("", false, 30, prepare);
    ASSERT_TRUE(coder.started()) << coder.failure();
    EXPECT_EQ(std::string::npos, coder.api(kAddCarol).body.find("<error>"));
    for (int i = 0; i < 3; ++i) {
        const httpReply written = coder.get("/writeconfig");
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", written.status) << written.raw;
        EXPECT_NE(written.body.find("was not overwritten because 1 of its entries could not be read; the calendar "
                                    "was written to " + coder.file("calendar.xml.")),
                  std::string::npos)
            << written.body;
    }
    EXPECT_EQ(0, coder.stop());
    EXPECT_EQ(systest::readFile(coder.file("calendar.xml")), original);
    const std::vector<std::string> copies = calendarCopies(coder);
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = systest::readFile(copies[0]);
    for (const char* name : {">alice</dj>", ">bob</dj>", ">carol</dj>"})
        EXPECT_NE(copy.find(name), std::string::npos) << name;
}

TEST(OperatorFilesSystem, ACalendarBehindALinkUpdatesTheTargetAndKeepsTheLink) {
    coderRun coder("", false, 30, [](coderRun& c) {
        ASSERT_EQ(0, ::mkdir(c.file("real").c_str(), 0755));
        std::ofstream(c.file("real/events.xml")) << kHead << djEvent("alice") << "</eventlist>\n";
        ASSERT_EQ(0, ::symlink("real/events.xml", c.file("calendar.xml").c_str()));
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    EXPECT_EQ(std::string::npos, coder.api(kAddCarol).body.find("<error>"));
    EXPECT_EQ(coder.get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(0, coder.stop());
    struct stat st;
    ASSERT_EQ(0, ::lstat(coder.file("calendar.xml").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string target = systest::readFile(coder.file("real/events.xml"));
    EXPECT_NE(target.find(">alice</dj>"), std::string::npos) << target;
    EXPECT_NE(target.find(">carol</dj>"), std::string::npos) << target;
    EXPECT_TRUE(calendarCopies(coder).empty());
}
