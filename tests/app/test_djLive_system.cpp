// The real vt_coder with a live DJ: the playlist plays to the stand-in
// server, a version-1 DJ client (tests/peer/djv1client.py) logs in as
// "name:password", its MP3 reaches the server and its title is taken on
// djport, and when the DJ goes silent it is dropped and the playlist goes on.
// The DJ's account is enabled by a calendar DJ event.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/systemSupport.h"
#include "common/freePort.h"

using namespace systest;

namespace {

class DJLiveSystem : public ::testing::Test {
protected:
    std::string logFile() const { return m_dir / "vt.log"; }
    std::vector<std::string> log() const { return logTexts(logFile()); }

    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : log()) std::fprintf(stderr, "  log: %s\n", l.c_str());
    }

    tempDir m_dir;
    const std::string m_password = "sys" + std::to_string(::getpid());
};

TEST_F(DJLiveSystem, ADJTakesTheAirAndIsDroppedWhenSilent) {
    peerServer server(m_dir / "server", m_password);
    const int djport = testPorts::freeTcpPortRun(2, 20000);  // the DJ listener takes djport + 1
    ASSERT_NE(0, djport);
    ASSERT_TRUE(makeMp3(m_dir / "playlist.mp3", 440, 30, "Long Tone", "Sys Artist"));
    ASSERT_TRUE(makeMp3(m_dir / "dj.mp3", 880, 8, "ignored", "ignored"));
    std::ofstream(m_dir / "master.lst") << (m_dir / "playlist.mp3") << "\n";
    std::ofstream(m_dir / "calendar.xml") << calendarWithDJ("night");
    const std::string conf = m_dir / "vt.conf";
    std::ofstream(conf) << "logfile=" << logFile() << "\nscreenlog=0\nplaylistfile=" << (m_dir / "master.lst")
                        << "\nplaylists=" << m_dir.path() << "/prio/\narchive=" << m_dir.path()
                        << "/archive/\ncalendarfile=" << (m_dir / "calendar.xml") << "\nshuffle=0\nxfade=1\n"
                        << "djport=" << djport << "\ndjport2=0\nflashpolicyserverport=0\nadminport=0\n"
                        << "djlogin_1=night\ndjpassword_1=moon:light\ndjpriority_1=1\n"
                        << "autodumpsourcetime=3\n"
                        << "endpointname_1=ep1\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
                        << "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" << server.port()
                        << "\npassword_1=" << m_password << "\n";
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 60000; }, 60));

    // The DJ goes silent (but stays connected) after its file: it is dropped
    // after autodumpsourcetime and the playlist comes back.
    const std::string client = "python3 " + std::string(VT_SOURCE_DIR) + "/tests/peer/djv1client.py --port " +
                               std::to_string(djport) +
                               " --login night --password moon:light --header 'icy-name:Night Show' --header "
                               "'Content-Type: audio/mpeg ' --file " + (m_dir / "dj.mp3") +
                               " --rate 24000 --title 'Night Song' --title-after 2 --hold 10 > " +
                               (m_dir / "client.out") + " 2>&1";
    EXPECT_EQ(0, std::system(client.c_str())) << readFile(m_dir / "client.out");
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 0 && indexOf(log(), "I [DJMGR] DJ `night' is done.") !=
                                                                    std::string::npos; },
                        30));
    const long long afterDJ = server.audioBytes();
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > afterDJ + 100000; }, 60));
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));

    const std::string out = readFile(m_dir / "client.out");
    EXPECT_NE(std::string::npos, out.find("REPLY b'OK2\\r\\nicy-caps:11\\r\\n\\r\\n'")) << out;
    EXPECT_NE(std::string::npos, out.find("TITLE HTTP/1.0 200")) << out;
    const std::vector<int> order = toneOrder(toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 880}));
    // The playlist, the DJ, then the playlist again once the DJ is dropped.
    ASSERT_GE(order.size(), 3u) << ::testing::PrintToString(order);
    EXPECT_EQ((std::vector<int>{440, 880, 440}), std::vector<int>(order.begin(), order.begin() + 3));
    const std::string titles = readFile(server.dir() + "/titles.log");
    EXPECT_NE(std::string::npos, titles.find("\tNight Song\t200")) << titles;
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::string::npos, indexOf(lines, "I [DJPROTOCOLVANTOR] Connected (name:password login"));
    for (const std::string& l : lines) EXPECT_EQ(std::string::npos, l.find("moon:light")) << l;
}

// What a version-1 DJ gets for its login line on port: the reply up to its
// empty line, or what came before the close; after it the DJ sends after and
// closes.
std::string loginReply(int port, const std::string& line, const std::string& after = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "no socket";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        if (!after.empty() && ::send(fd, after.data(), after.size(), MSG_NOSIGNAL) < 0) reply += " (not sent)";
    } else {
        reply = "no connection";
    }
    ::close(fd);
    return reply;
}

// A DJ event that runs when the program starts is in force from the first
// moment the DJ port takes connections: its DJ is let in at once. A DJ with
// the right password and no event is refused as the protocol refuses any
// login, and the log tells the operator why.
TEST_F(DJLiveSystem, ADJWhoseEventRunsAtTheStartIsLetInAtOnce) {
    const int djport = testPorts::freeTcpPortRun(2, 20000);
    ASSERT_NE(0, djport);
    std::ofstream(m_dir / "calendar.xml") << calendarWithDJ("night");
    const std::string conf = m_dir / "vt.conf";
    std::ofstream(conf) << "logfile=" << logFile() << "\nscreenlog=0\ncalendarfile=" << (m_dir / "calendar.xml")
                        << "\ncalendarrewrite=0\ndjport=" << djport << "\ndjport2=0\n"
                        << "djlogin_1=night\ndjpassword_1=moon\ndjlogin_2=day\ndjpassword_2=sun\n";
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    std::string first;
    ASSERT_TRUE(waitFor(
        [&] {
            first = loginReply(djport + 1, "night:moon\r\n", "content-type:audio/mpeg\r\n\r\n");
            return first != "no connection";
        },
        60));
    EXPECT_EQ("OK2\r\nicy-caps:11\r\n\r\n", first);
    ASSERT_TRUE(waitFor([&] { return indexOf(log(), "I [DJMGR] DJ `night' is done.") != std::string::npos; }, 30));
    EXPECT_EQ("invalid password\r\n", loginReply(djport + 1, "day:sun\r\n"));
    ASSERT_TRUE(waitFor([&] { return indexOf(log(), "W [DJPROTOCOLVANTOR] Login denied from day: ") != std::string::npos; },
                        30));
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::string::npos,
              indexOf(lines, "W [DJPROTOCOLVANTOR] Login denied from day: the password is right, but no dj "
                             "calendar event for this DJ is running now"));
    // The DJ's end, a close of its stream, is a normal one.
    EXPECT_NE(std::string::npos, indexOf(lines, "I [DJPROTOCOLVANTOR] Source dropped connection. disconnecting."));
    EXPECT_EQ(std::string::npos, indexOf(lines, "E [DJ"));
}

}  // namespace
