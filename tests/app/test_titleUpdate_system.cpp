// The DJ title-update endpoint "/admin.cgi" of the real vt_coder: the DJ on
// air (tests/peer/djv1client.py) changes the title at the stand-in
// version-1 server; every other request is refused with 404 and a warning;
// "/kickdj" on the admin server takes the DJ off the air.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

const std::string kPassword = "moon:light"; // holds the colon that splits login and password
const std::string kRefused = "HTTP/1.0 404 Not Found: Tinyhub";

// Every title request the stand-in server received, as raw bytes.
std::string titleRequests(const systest::peerServer& server) {
    std::string all;
    for (int n = 1; systest::exists(server.dir() + "/title-" + std::to_string(n) + ".request"); ++n)
        all += systest::readFile(server.dir() + "/title-" + std::to_string(n) + ".request");
    return all;
}

// The banned-until time of a listdjs reply with one DJ; 0 without a ban.
std::time_t bannedUntil(const std::string& xml) {
    const auto number = [&xml](const std::string& name) {
        const std::size_t at = xml.find("<" + name + ">");
        return at == std::string::npos ? -1 : std::atoi(xml.c_str() + at + name.size() + 2);
    };
    if (xml.find("<banned>") == std::string::npos) return 0;
    std::tm t{};
    t.tm_year = number("year") - 1900;
    t.tm_mon = number("month") - 1;
    t.tm_mday = number("day");
    t.tm_hour = number("hour");
    t.tm_min = number("minute");
    t.tm_sec = number("second");
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class TitleUpdateSystem : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.reset(new systest::peerServer(m_serverDir.path() + "/server", "src" + std::to_string(::getpid())));
        const std::string options = "shuffle=0\ndjdebug=1\nautodumpsourcetime=30\ndjlogin_1=night\ndjpassword_1=" + kPassword +
                                    "\ndjpriority_1=1\nendpointname_1=ep1\nencoder_1=mp3\nbitrate_1=128000\n"
                                    "samplerate_1=44100\nchannels_1=2\noutprotocol_1=1\nserverip_1=127.0.0.1\n"
                                    "serverport_1=" + std::to_string(m_server->port()) +
                                    "\npassword_1=src" + std::to_string(::getpid()) + "\n";
        m_coder.reset(new coderRun(options, true, 60, [](coderRun& c) {
            ASSERT_TRUE(systest::makeMp3(c.file("tone.mp3"), 440, 120, "Long Tone", "Sys Artist"));
            ASSERT_TRUE(systest::makeMp3(c.file("dj.mp3"), 880, 40, "ignored", "ignored"));
            std::ofstream(c.file("master.lst")) << c.file("tone.mp3") << "\n";
            std::ofstream(c.file("calendar.xml")) << systest::calendarWithDJ("night");
        }));
        ASSERT_TRUE(m_coder->started()) << m_coder->failure();
    }
    void TearDown() override {
        if (!m_coder) return;
        if (HasFailure())
            std::fprintf(stderr, "%s\ndj: %s\n", m_coder->failure().c_str(), systest::readFile(m_coder->file("dj.out")).c_str());
        m_dj.reset();
        EXPECT_EQ(0, m_coder->stop());
    }

    httpReply titleRequest(const std::string& query, const char* from = nullptr) {
        return apiTest::httpExchange(m_coder->djPort(), "GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: dj\r\n\r\n",
                                     15, from);
    }

    // The reply to a version-1 DJ login on djport + 1 from that address.
    std::string djLogin(const std::string& passwordLine, const char* from) {
        const int fd = apiTest::connectLoopback(m_coder->djPort() + 1, from);
        if (fd < 0) return "no connection";
        const std::string line = passwordLine + "\r\n";
        std::string reply;
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            while (reply.find("\r\n\r\n") == std::string::npos && reply != "invalid password\r\n") {
                pollfd p{fd, POLLIN, 0};
                char buffer[256];
                if (::poll(&p, 1, 10000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return reply;
    }

    // The DJ client streams its file in real time, then stays connected.
    void startDJ() {
        const std::string client = std::string(VT_SOURCE_DIR) + "/tests/peer/djv1client.py";
        m_dj.reset(new systest::childProcess({"/usr/bin/python3", client, "--port", std::to_string(m_coder->djPort()),
                                              "--login", "night", "--password", kPassword, "--header",
                                              "icy-name:Night Show", "--header", "Content-Type: audio/mpeg", "--file",
                                              m_coder->file("dj.mp3"), "--rate", "24000", "--hold", "30"},
                                             m_coder->dir(), m_coder->file("dj.out"), m_coder->file("dj.err"), false));
    }

    systest::tempDir m_serverDir;
    std::unique_ptr<systest::peerServer> m_server;
    std::unique_ptr<coderRun> m_coder;
    std::unique_ptr<systest::childProcess> m_dj;
};

TEST_F(TitleUpdateSystem, TheDJOnAirChangesTheTitleAtTheServers) {
    const std::string good = "pass=night%3Amoon%3Alight&mode=updinfo&song=";
    // Nobody on air yet.
    EXPECT_EQ(kRefused, titleRequest(good + "Early").status);
    EXPECT_TRUE(m_coder->waitLog("W [TITLEUPDATE] No DJ connected"));

    // The calendar enables the account at its first pass.
    ASSERT_TRUE(m_coder->waitLog("D [DJMGR] DJ `night' enabled"));
    startDJ();
    const std::string updated = "<html><body>Title Updated</body></html>";
    ASSERT_TRUE(systest::waitFor([&] { return titleRequest(good + "Night%20One").body == updated; }, 30));

    struct titleCase {
        std::string query;
        std::string atServer; // the song in the server's request
        std::string shown;    // as the server decodes it
    };
    const titleCase accepted[] = {
        {good + "Night%20One", "song=Night%20One ", "Night One"},
        // The colon may come as it is; a well-formed title goes on unchanged.
        {"mode=x&pass=night:moon:light&mode=updinfo&url=u&song=Plain+Two%2f", "song=Plain+Two%2f ", "Plain+Two/"},
        // Not well-formed URL text: decoded as far as it goes and escaped again.
        // (A '%' without two hex digits after it keeps the two bytes that follow.)
        {good + "100%%20\"<Three>", "song=100%25%2520%22%3CThree%3E ", "100%%20\"<Three>"},
        {good + "caf\xc3\xa9%zz", "song=caf%C3%A9%25zz ", "caf\xc3\xa9%zz"},
        {good + std::string(300, 'a'), "song=" + std::string(256, 'a') + " ", std::string(256, 'a')},
    };
    for (const titleCase& c : accepted) {
        SCOPED_TRACE(c.shown);
        const httpReply r = titleRequest(c.query);
        EXPECT_EQ("HTTP/1.0 200 OK", r.status) << r.raw;
        EXPECT_EQ(updated, r.body);
        EXPECT_TRUE(systest::waitFor([&] { return titleRequests(*m_server).find(c.atServer) != std::string::npos; }, 30))
            << titleRequests(*m_server);
        EXPECT_TRUE(systest::waitFor(
            [&] {
                for (const std::string& t : m_server->titles())
                    if (t == c.shown) return true;
                return false;
            },
            10));
    }

    struct refusedCase {
        std::string query;
        std::string warning;
    };
    const refusedCase refused[] = {
        {"pass=night%3Awrong&mode=updinfo&song=R1", "W [TITLEUPDATE] Invalid DJ login or password"},
        {"pass=nigh%3Amoon%3Alight&mode=updinfo&song=R2", "W [TITLEUPDATE] Invalid DJ login or password"},
        {"pass=night%3Amoon%3Alight2&mode=updinfo&song=R3", "W [TITLEUPDATE] Invalid DJ login or password"},
        {"pass=nightmoonlight&mode=updinfo&song=R4", "W [TITLEUPDATE] DJ password has bad format"},
        {"mode=updinfo&song=R5", "W [TITLEUPDATE] DJ password has bad format"},
        {"pass=night%3Amoon%3Alight&song=R6", "W [TITLEUPDATE] Invalid metadata command"},
        {"pass=night%3Amoon%3Alight&mode=UPDINFO&song=R7", "W [TITLEUPDATE] Invalid metadata command"},
    };
    for (const refusedCase& c : refused) {
        SCOPED_TRACE(c.query);
        // refusals share one line a second: each comes after a second
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::size_t before = systest::countOf(m_coder->log(), c.warning);
        EXPECT_EQ(kRefused, titleRequest(c.query).status);
        EXPECT_TRUE(m_coder->waitLog(c.warning, 30, before + 1));
    }
    // The refused titles went nowhere, and the log never shows the DJ's password.
    const std::string requests = titleRequests(*m_server);
    for (const char* song : {"song=R1", "song=R4", "song=R6", "song=R7"}) EXPECT_EQ(std::string::npos, requests.find(song));
    for (const std::string& l : m_coder->log()) EXPECT_EQ(std::string::npos, l.find("moon")) << l;

    // Kicked through the admin server, the DJ is off the air, banned for 1:30 (hours and minutes).
    const std::time_t kicked = std::time(nullptr);
    EXPECT_EQ("HTTP/1.1 200 OK", m_coder->get("/kickdj?duration=1:30").status);
    const std::time_t until = bannedUntil(m_coder->api("op=listdjs&seq=1&name=night").body);
    EXPECT_GE(until, kicked + 5400);
    EXPECT_LE(until, std::time(nullptr) + 5400);
    EXPECT_TRUE(m_coder->waitLog("I [DJMGR] Banning DJ night"));
    EXPECT_TRUE(m_coder->waitLog("I [MAIN] DJ Kick"));
    EXPECT_TRUE(systest::waitFor([&] { return titleRequest(good + "Late").status == kRefused; }, 30));
}

TEST_F(TitleUpdateSystem, WrongTitlePasswordsCountAsFailedDJLoginsOfTheirAddress) {
    ASSERT_TRUE(m_coder->waitLog("D [DJMGR] DJ `night' enabled"));
    startDJ();
    const std::string good = "pass=night%3Amoon%3Alight&mode=updinfo&song=";
    const std::string updated = "<html><body>Title Updated</body></html>";
    ASSERT_TRUE(systest::waitFor([&] { return titleRequest(good + "On%20Air").body == updated; }, 30));

    // Five guesses from another address while the DJ is on the air; from
    // then on the right password is refused there too, on the title server
    // and on the DJ port, and the DJ on the air stays.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kRefused, titleRequest("pass=night%3Aguess" + std::to_string(i) + "&mode=updinfo&song=G", "127.0.0.2").status);
    EXPECT_TRUE(m_coder->waitLog("W [TITLEUPDATE] Logins from 127.0.0.2 refused for 60 s after 5 failed logins within a minute"))
        << m_coder->failure();
    EXPECT_EQ(kRefused, titleRequest(good + "Stolen", "127.0.0.2").status);
    EXPECT_EQ("invalid password\r\n", djLogin("night:" + kPassword, "127.0.0.2"));
    // the DJ's own address is not touched
    EXPECT_EQ("HTTP/1.0 200 OK", titleRequest(good + "Still%20Here").status);
    const std::string djOut = systest::readFile(m_coder->file("dj.out"));
    EXPECT_EQ(std::string::npos, djOut.find("CLOSED")) << djOut;
    for (const std::string& l : m_coder->log()) EXPECT_EQ(std::string::npos, l.find("Stolen")) << l;
}

} // namespace
