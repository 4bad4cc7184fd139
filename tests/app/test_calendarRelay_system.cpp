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

// The remote stream of tests/peer/relayserver.py on /live: the MP3 file at
// 128 kbit/s, each metadata block (every 8000 bytes) titled by titles.
class relayUpstream {
public:
    relayUpstream(const tempDir& dir, const std::string& mp3, const std::vector<std::string>& titles) {
        std::string blockTitles;
        for (const std::string& t : titles) blockTitles += std::string(blockTitles.empty() ? "" : ", ") + "\"" + t + "\"";
        const std::string routes = dir / "routes.json";
        std::ofstream(routes) << "{\"/live\": {\"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", "
                                 "\"audio/mpeg\"], [\"icy-metaint\", \"8000\"], [\"icy-br\", \"128\"]], "
                                 "\"body\": {\"audio_file\": \""
                              << mp3 << "\", \"rate\": 16000, \"metaint\": 8000, \"titles\": [" << blockTitles
                              << "]}}}";
        shell("mkdir -p " + shellQuoted(dir / "relay"));
        m_process.reset(new childProcess({"/usr/bin/python3", std::string(VT_SOURCE_DIR) + "/tests/peer/relayserver.py",
                                          "--routes", routes, "--out-dir", dir / "relay"},
                                         dir.path(), dir / "relay.out", dir / "relay.err", true));
        if (!waitFor([&] { return readFile(dir / "relay.out").find("READY") != std::string::npos; }, 30))
            throw std::runtime_error("the stand-in upstream did not start: " + readFile(dir / "relay.err"));
        std::istringstream portLine(readFile(dir / "relay.out"));
        std::string word;
        portLine >> word >> m_port;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
    std::unique_ptr<childProcess> m_process;
    int m_port = 0;
};

// The log goes to standard error when the test fails, however it ends.
struct logOnFailure {
    std::string path;
    ~logOnFailure() {
        if (::testing::Test::HasFailure())
            for (const std::string& l : logTexts(path)) std::fprintf(stderr, "  log: %s\n", l.c_str());
    }
};

std::string configFor(const tempDir& dir, const std::string& calendar, int serverPort, const std::string& password) {
    return "logfile=" + (dir / "vt.log") + "\nscreenlog=0\nplaylistfile=" + (dir / "master.lst") +
           "\nplaylists=" + dir.path() + "/prio/\narchive=" + dir.path() + "/archive/\ncalendarfile=" + calendar +
           "\nshuffle=0\nendpointname_1=ep1\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
           "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
           std::to_string(serverPort) + "\npassword_1=" + password + "\n";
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
    std::vector<std::string> blockTitles;
    for (int block = 0; block < 16; ++block) blockTitles.push_back(block >= 7 && block < 15 ? "Second Song" : "Relay Song");
    relayUpstream remote(dir, relayMp3, blockTitles);
    const std::string url = remote.url();

    const std::string playlistMp3 = dir / "a.mp3";
    ASSERT_TRUE(makeMp3(playlistMp3, 440, 4, "Alpha", "Sys Artist"));
    std::ofstream(dir / "master.lst") << playlistMp3 << "\n";
    const std::string calendar = dir / "calendar.xml";
    std::ofstream(calendar) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n<event type=\"relay\">\n"
                               "<relay priority=\"1\" url=\""
                            << url << "\" />\n<calendar  starttime=\"" << calendarClock(time(nullptr) + 12)
                            << "\" duration=\"00:00:12\" />\n</event>\n</eventlist>\n";
    const std::string conf = dir / "vt.conf";
    std::ofstream(conf) << configFor(dir, calendar, server.port(), password);
    const logOnFailure dump{dir / "vt.log"};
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

// An event that is running when the program starts is in force from the
// start: the relay takes the air without the playlist's first track, whose
// title never reaches the server.
TEST(CalendarRelaySystem, aRelayEventRunningAtTheStartTakesTheAirAtOnce) {
    tempDir dir;
    const std::string password = "cal" + std::to_string(::getpid());
    peerServer server(dir / "server", password);
    const std::string relayMp3 = dir / "relay.mp3";
    ASSERT_TRUE(makeWav(dir / "relay.wav", 880, 20));
    ASSERT_TRUE(shell("lame --quiet -t -b 128 " + shellQuoted(dir / "relay.wav") + " " + shellQuoted(relayMp3)));
    relayUpstream remote(dir, relayMp3, {"Relay Song"});

    ASSERT_TRUE(makeMp3(dir / "a.mp3", 440, 10, "Alpha", "Sys Artist"));
    std::ofstream(dir / "master.lst") << (dir / "a.mp3") << "\n";
    const std::string calendar = dir / "calendar.xml";
    std::ofstream(calendar) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n<event type=\"relay\">\n"
                               "<relay priority=\"1\" url=\""
                            << remote.url() << "\" />\n<calendar  starttime=\"" << calendarClock(time(nullptr) - 10)
                            << "\" startdate=\"" << calendarDate(time(nullptr) - 10) << "\" duration=\"00:10:00\" />\n</event>\n</eventlist>\n";
    const std::string conf = dir / "vt.conf";
    std::ofstream(conf) << configFor(dir, calendar, server.port(), password);
    const logOnFailure dump{dir / "vt.log"};
    childProcess coder({programPath(), conf}, dir.path(), dir / "coder.out", dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return !server.titles().empty(); }, 60));
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 5 * 16000; }, 60));
    coder.signal(SIGTERM);
    ASSERT_EQ(coder.waitExit(30), 0);

    EXPECT_EQ(server.titles().front(), "Relay Song");
    for (const std::string& t : server.titles()) EXPECT_EQ(t, "Relay Song");
    EXPECT_EQ(indexOf(logTexts(dir / "vt.log"), "I [DECODE] Next file is"), std::string::npos)
        << "the playlist came first";
    const std::vector<int> order = toneOrder(toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 880}));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 880);
    EXPECT_EQ(std::count(order.begin(), order.end(), 440), 0);
}
