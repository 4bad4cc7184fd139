// The real vt_coder with a calendar whose relay event hands the air from the
// playlist to a remote stream (tests/peer/relayserver.py) and back, heard at
// the stand-in version-1 server with the relay's titles in between, each at
// the time its own audio is heard.

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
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

// When the server's listeners hear the first window of the tone in the first
// connection's stream: the time its byte was due in the paced stream (the
// slice's arrival less the bytes after it, at 16,000 bytes a second) plus
// the 28,000 bytes that the server's listeners buffer.
double heardAt(const std::string& serverDir, int tone) {
    const std::vector<int> windows = toneWindows(decodeMono8k(serverDir + "/source-1.audio"), {440, 660, 880});
    std::size_t first = 0;
    while (first < windows.size() && windows[first] != tone) ++first;
    if (first == windows.size()) return 0;
    const double offset = first * 0.1 * 16000;
    double bytes = 0;
    for (const std::string& line : splitLines(readFile(serverDir + "/source-1.arrivals"))) {
        std::istringstream in(line);
        double time = 0, n = 0;
        if (!(in >> time >> n)) continue;
        bytes += n;
        if (bytes >= offset) return time - (bytes - offset) / 16000 + 28000.0 / 16000;
    }
    return 0;
}

// The time of the first title request with that song.
double titleAt(const std::string& serverDir, const std::string& song) {
    for (const std::string& line : splitLines(readFile(serverDir + "/titles.log"))) {
        const std::size_t a = line.find('\t'), b = line.rfind('\t');
        if (a != std::string::npos && b > a && line.substr(a + 1, b - a - 1) == song) return std::atof(line.c_str());
    }
    return 0;
}

} // namespace

TEST(CalendarRelaySystem, aRelayEventTakesTheAirFromThePlaylistAndGivesItBack) {
    tempDir dir;
    const std::string password = "cal" + std::to_string(::getpid());
    peerServer server(dir / "server", password);

    // The remote stream: an untagged MP3 at 128 kbit/s, 4 s of 880 Hz then
    // 4 s of 660 Hz, sent at that rate with a title every 8000 bytes: the
    // title of the block at the change is the second song's.
    const std::string relayWav = dir / "relay.wav";
    const std::string relayMp3 = dir / "relay.mp3";
    ASSERT_TRUE(makeWav(dir / "a.wav", 880, 4) && makeWav(dir / "b.wav", 660, 4));
    ASSERT_TRUE(shell("sox " + shellQuoted(dir / "a.wav") + " " + shellQuoted(dir / "b.wav") + " " + shellQuoted(relayWav)));
    ASSERT_TRUE(shell("lame --quiet -t -b 128 " + shellQuoted(relayWav) + " " + shellQuoted(relayMp3)));
    std::string blockTitles;
    for (int block = 0; block < 16; ++block)
        blockTitles += std::string(block ? ", " : "") + (block >= 7 && block < 15 ? "\"Second Song\"" : "\"Relay Song\"");
    const std::string routes = dir / "routes.json";
    std::ofstream(routes) << "{\"/live\": {\"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", "
                             "\"audio/mpeg\"], [\"icy-metaint\", \"8000\"], [\"icy-br\", \"128\"]], "
                             "\"body\": {\"audio_file\": \""
                          << relayMp3 << "\", \"rate\": 16000, \"metaint\": 8000, \"titles\": [" << blockTitles << "]}}}";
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
    const std::vector<int> order =
        toneOrder(toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 660, 880}));
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ((std::vector<int>{440, 880, 660, 880}), std::vector<int>(order.begin(), order.begin() + 4));
    // The second song's title came behind the relay's own buffer, when its audio was heard.
    const double heard = heardAt(server.dir(), 660), sent = titleAt(server.dir(), "Second Song");
    ASSERT_GT(heard, 0);
    ASSERT_GT(sent, 0);
    EXPECT_NEAR(heard, sent, 0.5) << "the title came " << sent - heard << " s after its audio was heard";
    // The event ran once and was removed: the rewritten calendar is empty.
    EXPECT_EQ(readFile(calendar), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");
}
