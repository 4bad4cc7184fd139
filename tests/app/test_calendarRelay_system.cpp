// The real vt_coder with a calendar whose relay event hands the air from the
// playlist to a remote stream (tests/peer/relayserver.py) and back, heard at
// the stand-in version-1 server with the relay's title in between.

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/systemSupport.h"

using namespace systest;

namespace {

// The local time of day seconds from now, as the calendar file writes it.
std::string timeOfDayIn(int seconds) {
    const time_t t = time(nullptr) + seconds;
    struct tm local;
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

TEST(CalendarRelaySystem, aRelayEventTakesTheAirFromThePlaylistAndGivesItBack) {
    tempDir dir;
    const std::string password = "cal" + std::to_string(::getpid());
    peerServer server(dir / "server", password);

    // The remote stream: an untagged 880 Hz MP3 at 128 kbit/s, sent at that
    // rate with a title every 8192 bytes.
    const std::string relayWav = dir / "relay.wav";
    const std::string relayMp3 = dir / "relay.mp3";
    ASSERT_TRUE(makeWav(relayWav, 880, 40));
    ASSERT_TRUE(shell("lame --quiet -b 128 " + shellQuoted(relayWav) + " " + shellQuoted(relayMp3)));
    const std::string routes = dir / "routes.json";
    std::ofstream(routes) << "{\"/live\": {\"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", "
                             "\"audio/mpeg\"], [\"icy-metaint\", \"8192\"], [\"icy-br\", \"128\"]], "
                             "\"body\": {\"audio_file\": \""
                          << relayMp3 << "\", \"rate\": 16000, \"metaint\": 8192, \"titles\": [\"Relay Song\"]}}}";
    shell("mkdir -p " + shellQuoted(dir / "relay"));
    childProcess remote({"/usr/bin/python3", std::string(VT_SOURCE_DIR) + "/tests/peer/relayserver.py", "--routes",
                         routes, "--out-dir", dir / "relay"},
                        dir.path(), dir / "relay.out", dir / "relay.err", true);
    ASSERT_TRUE(waitFor([&] { return readFile(dir / "relay.out").find("READY") != std::string::npos; }, 30));
    std::istringstream portLine(readFile(dir / "relay.out"));
    std::string word;
    int remotePort = 0;
    portLine >> word >> remotePort;

    const std::string playlistMp3 = dir / "a.mp3";
    ASSERT_TRUE(makeMp3(playlistMp3, 440, 4, "Alpha", "Sys Artist"));
    std::ofstream(dir / "master.lst") << playlistMp3 << "\n";
    const std::string calendar = dir / "calendar.xml";
    const std::string url = "http://127.0.0.1:" + std::to_string(remotePort) + "/live";
    std::ofstream(calendar) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n<event type=\"relay\">\n"
                               "<relay priority=\"1\" url=\""
                            << url << "\" />\n<calendar  starttime=\"" << timeOfDayIn(12)
                            << "\" duration=\"00:00:12\" />\n</event>\n</eventlist>\n";
    const std::string conf = dir / "vt.conf";
    std::ofstream(conf) << "logfile=" << (dir / "vt.log") << "\nscreenlog=0\nplaylistfile=" << (dir / "master.lst")
                        << "\nplaylists=" << dir.path() << "/prio/\narchive=" << dir.path()
                        << "/archive/\ncalendarfile=" << calendar << "\nshuffle=0\nendpointname_1=ep1\n"
                        << "encoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\noutprotocol_1=1\n"
                        << "serverip_1=127.0.0.1\nserverport_1=" << server.port() << "\npassword_1=" << password
                        << "\n";

    // The log goes to standard error when the test fails, however it ends.
    struct logOnFailure {
        std::string path;
        ~logOnFailure() {
            if (::testing::Test::HasFailure())
                for (const std::string& l : logTexts(path)) std::fprintf(stderr, "  log: %s\n", l.c_str());
        }
    } dump{dir / "vt.log"};
    childProcess coder({programPath(), conf}, dir.path(), dir / "coder.out", dir / "coder.err", false);
    const auto logged = [&](const std::string& prefix) { return indexOf(logTexts(dir / "vt.log"), prefix) != std::string::npos; };
    ASSERT_TRUE(waitFor([&] { return logged("I [SOURCERELAY] Relaying metadata (Relay%20Song)"); }, 60));
    ASSERT_TRUE(waitFor([&] { return logged("I [SOURCERELAY] Connection aborted for " + url); }, 60));
    // The playlist is heard again after the relay.
    const auto titles = [&] { return server.titles(); };
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> t = titles();
            const auto relay = std::find(t.begin(), t.end(), "Relay Song");
            return relay != t.end() && std::find(relay, t.end(), "Sys Artist - Alpha") != t.end();
        },
        60));
    ASSERT_TRUE(waitFor([&] { return fileBytes(server.dir() + "/stream.mp3") > 0; }, 5));
    sleep(6);
    coder.signal(SIGTERM);
    ASSERT_EQ(coder.waitExit(30), 0);

    const std::vector<std::string> log = logTexts(dir / "vt.log");
    EXPECT_NE(indexOf(log, "I [CALENDARMGR] Adding relay event  m_url=" + url), std::string::npos);
    EXPECT_NE(indexOf(log, "I [CALENDARMGR] Removing event  m_url=" + url), std::string::npos);
    const std::vector<int> order = toneOrder(toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 880}));
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ((std::vector<int>{440, 880, 440}), std::vector<int>(order.begin(), order.begin() + 3));
    // The event ran once and was removed: the rewritten calendar is empty.
    EXPECT_EQ(readFile(calendar), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");
}
