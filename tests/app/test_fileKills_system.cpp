// The real vt_coder killed (SIGKILL) while it writes the configuration, the
// calendar and a playlist: every file is the old one or the new one, never a
// part, and the next start removes the work files the kill left.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/apiTestSupport.h"
#include "support/xml.h"

namespace {

using apiTest::httpReply;
using systest::countText;
using testFiles::entriesOf;

// The program, started again and again in one folder.
class station {
public:
    station() : m_port(testPorts::freeTcpPort(20000)) {}

    std::string file(const std::string& name) const { return m_dir / name; }
    const std::string& dir() const { return m_dir.path(); }

    // The configuration every run starts from, with the lines given.
    void configure(const std::string& lines) {
        std::ofstream(file("master.lst")) << "";
        std::ofstream(file("vt.conf"), std::ios::trunc)
            << lines << "logfile=" << file("vt.log") << "\nscreenlog=0\nadminport=" << m_port
            << "\nadminuser=" << apiTest::kUser << "\nadminpassword=" << apiTest::kPassword
            << "\ndjport=0\ndjport2=0\nflashpolicyserverport=0\ncalendarfile=" << file("calendar.xml")
            << "\nplaylistfile=" << file("master.lst") << "\nplaylists=" << dir() << "/prio/\narchive=" << dir()
            << "/archive/\n";
        ::mkdir(file("archive").c_str(), 0755);
    }
    // Starts a run and waits for its admin port.
    bool start() {
        m_process.reset(new systest::childProcess({systest::programPath(), file("vt.conf")}, dir(), file("out"),
                                                  file("err"), false));
        return systest::waitFor([this] { return !m_process->running() || canConnect(); }, 30) &&
               m_process->running();
    }
    httpReply api(const std::string& body) {
        return apiTest::httpExchange(m_port, request(body));
    }
    // Sends the request and, without waiting for the answer, kills the run
    // after the delay: somewhere in the middle of the work it asked for.
    void killDuring(const std::string& raw, std::chrono::microseconds delay) {
        const int fd = apiTest::connectLoopback(m_port);
        ASSERT_GE(fd, 0);
        std::size_t sent = 0;
        while (sent < raw.size()) {
            const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(delay);
        m_process->signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, m_process->waitExit(30));
        ::close(fd);
    }
    httpReply get(const std::string& path) {
        return apiTest::httpExchange(m_port,
                                     apiTest::getRequest(path, apiTest::basicAuth(apiTest::kUser, apiTest::kPassword)));
    }
    int stop() {
        m_process->signal(SIGTERM);
        return m_process->waitExit(30);
    }
    static std::string request(const std::string& body) {
        return apiTest::postRequest("/api", body,
                                    apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) +
                                        "Content-Type: application/x-www-form-urlencoded\r\n");
    }
    std::string writeConfigRequest() const {
        return apiTest::getRequest("/writeconfig", apiTest::basicAuth(apiTest::kUser, apiTest::kPassword));
    }

private:
    bool canConnect() const {
        const int fd = apiTest::connectLoopback(m_port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }

    systest::tempDir m_dir;
    int m_port;
    std::unique_ptr<systest::childProcess> m_process;
};

// The work files of the replace step in a folder.
std::vector<std::string> workFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : entriesOf(folder))
        if (name[0] == '.' && name.find(".vtw-") != std::string::npos) out.push_back(name);
    return out;
}

bool wellFormed(const std::string& text) {
    try {
        return xmlNode::parseString(text) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

std::string lastLine(const std::string& text) {
    const std::size_t end = text.size() > 0 ? text.size() - 1 : 0;
    const std::size_t start = text.rfind('\n', end > 0 ? end - 1 : 0);
    return start == std::string::npos ? text : text.substr(start + 1);
}

const int kKills = 20;

// Spread over the time a write takes (the flush to the disk is most of it).
std::chrono::microseconds delayOf(int kill) { return std::chrono::microseconds(kill * 600); }

} // namespace

TEST(FileKillsSystem, KillsDuringWriteconfigLeaveEachFileOldOrNew) {
    station s;
    // A thousand DJ accounts make the file large enough to be cut short.
    std::string djs;
    for (int i = 1; i <= 1000; ++i)
        djs += "djlogin_" + std::to_string(i) + "=dj" + std::to_string(i) + "\ndjpassword_" + std::to_string(i) +
               "=secret" + std::to_string(i) + "\ndjpriority_" + std::to_string(i) + "=1\n";
    s.configure("streamtitle=Start\n" + djs);
    int leftBehind = 0;
    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(s.start());
        // The start has removed what the last kill left.
        EXPECT_TRUE(workFiles(s.dir()).empty());
        const std::string title = "Kill" + std::to_string(kill);
        ASSERT_EQ(s.api("op=setoptions&seq=2&streamtitle=" + title).body.find("<error>"), std::string::npos);
        ASSERT_EQ(s.api("op=addevent&seq=3&type=dj&starttime=20:00:00&startdate=2099/01/01&name=dj" +
                        std::to_string(kill))
                      .body.find("<error>"),
                  std::string::npos);
        const std::string confBefore = systest::readFile(s.file("vt.conf"));
        const std::string calendarBefore = systest::readFile(s.file("calendar.xml"));
        s.killDuring(s.writeConfigRequest(), delayOf(kill));
        leftBehind += !workFiles(s.dir()).empty();

        const std::string conf = systest::readFile(s.file("vt.conf"));
        if (conf != confBefore) {
            // The new file, whole: the title, and every account to the last.
            EXPECT_NE(conf.find("\nstreamtitle=" + title + "\n"), std::string::npos);
            EXPECT_EQ(countText(conf, "\ndjlogin_"), 1000u);
            EXPECT_EQ(lastLine(conf), "djpriority_1000=1\n");
        }
        const std::string calendar = systest::readFile(s.file("calendar.xml"));
        if (calendar != calendarBefore) {
            EXPECT_TRUE(wellFormed(calendar)) << calendar;
            EXPECT_NE(calendar.find(">dj" + std::to_string(kill) + "</dj>"), std::string::npos) << calendar;
        }
    }
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(workFiles(s.dir()).empty());
    EXPECT_EQ(s.stop(), 0);
    // For the record: how often a kill came while a work file stood.
    std::cout << leftBehind << " of " << kKills << " kills left a work file\n";
}

namespace {

std::vector<std::string> listOf(int version) {
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back("/music/v" + std::to_string(version) + "/track_" + std::to_string(i) + ".mp3");
    return entries;
}

std::string fileText(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) text += e + "\r\n";
    return text;
}

std::string addRequest(const std::vector<std::string>& entries) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"op", "addplaylist"}, {"seq", "1"}, {"name", "big"}, {"format", "list"}};
    for (std::size_t i = 0; i < entries.size(); ++i) fields.push_back({"entry" + std::to_string(i), entries[i]});
    return apiTest::form(fields);
}

// The path the configuration file registers for the name.
std::string registeredPath(const std::string& conf, const std::string& name) {
    const std::vector<std::string> lines = systest::splitLines(conf);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].compare(0, 17, "playlistfilename_") == 0 && lines[i].substr(lines[i].find('=') + 1) == name)
            return lines[i + 1].substr(lines[i + 1].find('=') + 1);
    return std::string();
}

} // namespace

// A list sent again under its name replaces its file in place: a kill leaves
// the old list or the new one, and no other file.
TEST(FileKillsSystem, KillsDuringAddplaylistLeaveTheListOldOrNew) {
    station s;
    s.configure("");
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.api(addRequest(listOf(0))).body.find("<error>"), std::string::npos);
    // Registered in the configuration, so that every run writes the same file.
    ASSERT_EQ(s.get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(s.stop(), 0);
    const std::string list = registeredPath(systest::readFile(s.file("vt.conf")), "big");
    ASSERT_FALSE(list.empty());
    const std::string name = list.substr(list.rfind('/') + 1);
    std::string current = fileText(listOf(0));
    ASSERT_EQ(systest::readFile(list), current);
    int leftBehind = 0;
    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(s.start());
        EXPECT_TRUE(workFiles(s.file("archive")).empty());
        s.killDuring(station::request(addRequest(listOf(kill))), delayOf(kill));
        leftBehind += !workFiles(s.file("archive")).empty();
        const std::string now = systest::readFile(list);
        if (now != current) {
            EXPECT_EQ(now, fileText(listOf(kill)));
        }
        current = now;
        std::vector<std::string> lists;
        for (const std::string& e : entriesOf(s.file("archive")))
            if (e[0] != '.') lists.push_back(e);
        EXPECT_EQ(lists, std::vector<std::string>{name});
    }
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(workFiles(s.file("archive")).empty());
    EXPECT_EQ(s.stop(), 0);
    std::cout << leftBehind << " of " << kKills << " kills left a work file\n";
}

// What killed runs of an older start left beside the files is removed and
// logged; a name that only looks alike stays.
TEST(FileKillsSystem, TheStartRemovesTheWorkFilesOfKilledRuns) {
    station s;
    s.configure("");
    const std::vector<std::string> planted = {".vt.conf.vtw-Ab12Cd", ".calendar.xml.vtw-Zz99Yy",
                                              "archive/.big_7.lst.vtw-Qq11Ww"};
    for (const std::string& p : planted) std::ofstream(s.file(p)) << "djpassword_1=leaked\n";
    const std::vector<std::string> kept = {"calendar.xml.backup", ".vt.conf.vtw-short", "archive/big_7.lst"};
    for (const std::string& p : kept) std::ofstream(s.file(p)) << "kept\n";
    ASSERT_TRUE(s.start());
    for (const std::string& p : planted) EXPECT_FALSE(systest::exists(s.file(p))) << p;
    for (const std::string& p : kept) EXPECT_EQ(systest::readFile(s.file(p)), "kept\n") << p;
    EXPECT_EQ(s.stop(), 0);
    const std::vector<std::string> log = systest::logTexts(s.file("vt.log"));
    for (const std::string& p : planted)
        EXPECT_EQ(1u, systest::countOf(log, "I [MAIN] Removed the work file " + s.file(p) + " that an earlier run left"))
            << p;
}
