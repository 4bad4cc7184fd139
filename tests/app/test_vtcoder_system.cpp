// The real vt_coder against the stand-in version-1 server: the start-up and
// shutdown lines, the start-up stop conditions, a playlist of MP3 and WAV
// files streamed to an MP3 and an AAC endpoint, a playlist of FLAC, Ogg
// Vorbis, MP3 and WAV files in order, cross-fades, the signals,
// the configuration rewrite, and an endpoint whose server is down at first.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"
#include "app/systemSupport.h"
#include "common/freePort.h"

using namespace systest;

namespace {

class VtCoderSystem : public ::testing::Test {
protected:
    std::string logFile() const { return m_dir / "vt.log"; }
    std::vector<std::string> log() const { return logTexts(logFile()); }
    bool waitForLog(const std::string& prefix, double seconds) const {
        return waitFor([&] { return indexOf(log(), prefix) != std::string::npos; }, seconds);
    }

    // An endpoint block of the configuration, instance n.
    std::string endpoint(int n, const std::string& encoder, int bitrate, int port) const {
        const std::string i = "_" + std::to_string(n);
        return "endpointname" + i + "=ep" + std::to_string(n) + "\nencoder" + i + "=" + encoder + "\nbitrate" + i +
               "=" + std::to_string(bitrate) + "\nsamplerate" + i + "=44100\nchannels" + i + "=2\noutprotocol" + i +
               "=1\nserverip" + i + "=127.0.0.1\nserverport" + i + "=" + std::to_string(port) + "\npassword" + i +
               "=" + m_password + "\n";
    }

    // The configuration file: log, playlist folders and the given lines.
    std::string writeConfig(const std::string& lines, const std::vector<std::string>& playlist) {
        std::ofstream list(m_dir / "master.lst");
        for (const std::string& p : playlist) list << p << "\n";
        list.close();
        const std::string path = m_dir / "vt.conf";
        std::ofstream conf(path);
        conf << "logfile=" << logFile() << "\nscreenlog=0\nplaylistfile=" << (m_dir / "master.lst")
             << "\nplaylists=" << m_dir.path() << "/prio/\narchive=" << m_dir.path()
             << "/archive/\ncalendarfile=" << (m_dir / "calendar.xml") << "\n"
             << lines;
        return path;
    }

    void startCoder(const std::vector<std::string>& words) {
        std::vector<std::string> argv{programPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        m_coder.reset(new childProcess(argv, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false));
    }

    // SIGTERM; true when the program ended by itself with status 0 within seconds.
    bool stopCoder(double seconds = 20) {
        m_coder->signal(SIGTERM);
        return m_coder->waitExit(seconds) == 0;
    }

    std::string tone(const std::string& name, int frequency, double seconds, const std::string& title = "") {
        const std::string path = m_dir / name;
        const bool ok = title.empty() ? makeWav(path, frequency, seconds)
                                      : makeMp3(path, frequency, seconds, title, "Sys Artist");
        EXPECT_TRUE(ok) << "could not make " << path;
        return path;
    }

    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : log()) std::fprintf(stderr, "  log: %s\n", l.c_str());
    }

    tempDir m_dir;
    const std::string m_password = "sys" + std::to_string(::getpid());
    std::unique_ptr<childProcess> m_coder;
};

// The lines of the main thread come in the order of the start-up; every
// component that is not built yet says so once.
TEST_F(VtCoderSystem, StartUpAndShutDownLinesInOrder) {
    // Port 1 refuses: the endpoint only needs to exist. djport2 = djport - 1 is allowed.
    // The title-update web server binds djport.
    const int djport = testPorts::freeTcpPortRun(2);  // the DJ listener takes djport + 1
    ASSERT_NE(0, djport);
    const int adminport = testPorts::freeTcpPort(20000);
    const int flashport = testPorts::freeTcpPort();
    ASSERT_NE(0, flashport);
    const std::string conf = writeConfig(endpoint(1, "mp3", 128000, 1) + "djport=" + std::to_string(djport) +
                                             "\ndjport2=" + std::to_string(djport - 1) + "\nadminport=" +
                                             std::to_string(adminport) + "\nflashpolicyserverport=" +
                                             std::to_string(flashport) + "\n"
                                             "capture=1\ncapturedevice=/dev/dsp\nserverintrofile=" +
                                             (m_dir / "intro.mp3") + "\n",
                                         {tone("a.mp3", 440, 3, "Alpha")});
    startCoder({conf});
    ASSERT_TRUE(waitForLog("I [DECODE] Begin decoding", 60));
    // The admin server, the last listener of the start-up, answers.
    ASSERT_TRUE(waitFor([&] { return !apiTest::httpExchange(adminport, apiTest::getRequest("/", "")).status.empty(); }, 30));
    ASSERT_TRUE(stopCoder());

    const std::vector<std::string> lines = log();
    const std::string stars(63, '*');
    const std::vector<std::string> mainThread = {
        "I <***>\tLogger startup",
        "I <***>\tversion 2.0.0.48",
        "I " + stars,
        "I ** Strevix Quenlo Content Provider",
        "I ** Use \"vt_coder filename.conf\" to specify a config file.",
        "I " + stars,
        "I [Strevix] TELV/posix(linux x86) v2.0.0.48 (Jul  7 2011) starting up...",
        "I [MAIN] PID: " + std::to_string(m_coder->pid()),
        "I [MAIN] Loaded config from " + conf,
        "I [MAIN] TimeMultiplier = 1, TimeShift = 0",
        "I [MAIN] Streaming thread starting",
        "I [SOURCEANDENDPOINTMANAGER] Encoder thread 1 starting",
        "I [SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting",
        "I [MAIN] Starting audio capture",
        "I [MAIN] Playlist decoder thread starting",
        "I [MAIN] Vantor 2 receiver thread starting",
        "I [MAIN] Broadcast Receiver thread starting",
        "I [MAIN] Flash policy server receiver thread starting",
        "I [MAIN] Exiting loop",
    };
    std::size_t at = 0;
    for (const std::string& expected : mainThread) {
        const std::size_t found = indexOf(lines, expected, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected;
        at = found + 1;
    }
    EXPECT_EQ("I <***>\tLogger shutdown", lines.back());

    // Threads of the run start after the line that starts them and end after the loop.
    EXPECT_GT(indexOf(lines, "I [DECODE] Giving replay gain calculator a head start"),
              indexOf(lines, "I [MAIN] Playlist decoder thread starting"));
    EXPECT_GT(indexOf(lines, "I [DECODE] Exiting decoder thread"), indexOf(lines, "I [MAIN] Exiting loop"));
    EXPECT_GT(indexOf(lines, "I [RGCALC] Thread exiting"), indexOf(lines, "I [MAIN] Exiting loop"));

    const std::string once[] = {
        "I [MICROSERVER] Listening for connection on port " + std::to_string(djport - 1),
        "I [MICROSERVER] Listening for connection on port " + std::to_string(djport + 1),
        "I [MICROSERVER] Listening for connection on port " + std::to_string(flashport),
    };
    for (const std::string& line : once) EXPECT_EQ(1u, countOf(lines, line)) << line;
    // No sound card here: the capture says so and the playlist keeps the air.
    EXPECT_EQ(1u, countOf(lines, "E [captureUnix] Error opening audio device /dev/dsp No such file or directory"));
    EXPECT_EQ(0u, countOf(lines, "E [MAIN] Unable to create DJ web server for metadata updates!"));
    // The configured intro file goes to the converter, which has no version-2.1 endpoint here.
    EXPECT_EQ(1u, countOf(lines, "W [SPECIALFILECONVERTER] No Helixon (Vantor 2) endpoints"));
}

// Start-up stops with an error line and result -2 (exit status 254) after the banner.
TEST_F(VtCoderSystem, StartUpStopConditions) {
    struct stopCase {
        const char* name;
        const char* confText;  // written as chosen.conf when not null
        bool passConf;         // give chosen.conf on the command line (else the chooser runs)
        const char* chooserInput;
        const char* error;
    };
    static const stopCase cases[] = {
        {"no configuration", nullptr, false, "", "E [MAIN] No config file passed"},
        {"configuration file missing", nullptr, true, "",
         "E [MAIN] Passed config file does not exist (check the file path exists)"},
        {"log folder missing", "logfile=/nonexistent-folder-of-vt/sub/vt.log\n", false, "0\n",
         "E [MAIN] Log file path does not exist (check the folder path exists)"},
        {"djport2 is djport + 1", "djport=8000\ndjport2=8001\n", true, "",
         "E [MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=7999 or "
         "djport2=8002 as its currently set to overlap `djport' which is not allowed."},
        {"djport2 is djport", "djport=8000\ndjport2=8000\n", true, "",
         "E [MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=7999 or "
         "djport2=8002 as its currently set to overlap `djport' which is not allowed."},
    };
    for (const stopCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempDir work;
        const std::string conf = work / "chosen.conf";
        if (c.confText) std::ofstream(conf) << "log=1\nscreenlog=1\nlogfile=" << (work / "vt.log") << "\n" << c.confText;
        std::ofstream(work / "stdin.txt") << c.chooserInput;
        std::vector<std::string> argv{programPath()};
        if (c.passConf) argv.push_back(conf);
        childProcess coder(argv, work.path(), work / "out.txt", work / "err.txt", false, work / "stdin.txt");
        EXPECT_EQ(254, coder.waitExit(60));
        const std::vector<std::string> out = logTexts(work / "out.txt");
        const std::vector<std::string> err = logTexts(work / "err.txt");
        EXPECT_NE(indexOf(out, "I ** Strevix Quenlo Content Provider"), std::string::npos);
        EXPECT_NE(indexOf(out, "I [MAIN] PID: " + std::to_string(coder.pid())), std::string::npos);
        EXPECT_EQ(1u, countOf(err, c.error)) << readFile(work / "err.txt");
        EXPECT_EQ(std::string::npos, indexOf(out, "I [MAIN] Streaming thread starting"));
    }
}

// An endpoint whose setting can make no encoder (the second names an encoder
// nobody has) is refused with one error naming it and the setting; the
// program runs on and the first endpoint streams, until a stop ends it
// normally.
TEST_F(VtCoderSystem, AnEndpointWithABadSettingIsRefusedAndTheProgramRunsOn) {
    peerServer server(m_dir / "server", m_password);
    peerServer refused(m_dir / "refused", m_password);
    std::string second = endpoint(2, "aacp", 96000, refused.port());
    second.replace(second.find("encoder_2=aacp"), 14, "encoder_2=ogg");
    const std::string conf =
        writeConfig(endpoint(1, "mp3", 128000, server.port()) + second, {tone("a.mp3", 440, 3, "Alpha")});
    startCoder({conf});
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 16000; }, 60));
    ASSERT_TRUE(stopCoder());
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::string::npos, indexOf(lines, "I [SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting"));
    EXPECT_EQ(1u, countOf(lines, "E [SOURCEANDENDPOINTMANAGER] Endpoint 2 (ep2) refused: encoder_2=ogg, not an "
                                 "encoder (mp3, mpeg or aacp)"));
    EXPECT_EQ(std::string::npos, indexOf(lines, "I [SOURCEANDENDPOINTMANAGER] Broadcast thread 2 starting"));
    EXPECT_NE(std::string::npos, indexOf(lines, "I [MAIN] Playlist decoder thread starting"));
    EXPECT_EQ(0, refused.audioBytes());
}

// MP3 and WAV files reach an MP3 and an AAC server in playlist order, each
// with its title.
TEST_F(VtCoderSystem, StreamsAnMp3AndWavPlaylistToMp3AndAacEndpoints) {
    peerServer mp3Server(m_dir / "mp3-server", m_password);
    peerServer aacServer(m_dir / "aac-server", m_password);
    const std::string conf =
        writeConfig("shuffle=0\n" + endpoint(1, "mp3", 128000, mp3Server.port()) +
                        endpoint(2, "aacp", 96000, aacServer.port()),
                    {tone("a.mp3", 440, 4, "Alpha"), tone("Bravo.wav", 660, 4), tone("c.mp3", 880, 4, "Charlie")});
    startCoder({conf});
    // The fourth title (the playlist again) goes out once the third track has played.
    ASSERT_TRUE(waitFor([&] { return mp3Server.titles().size() >= 4 && aacServer.titles().size() >= 4; }, 150));
    ASSERT_TRUE(stopCoder());

    const std::vector<std::string> expectedTitles = {"Sys Artist - Alpha", "Bravo", "Sys Artist - Charlie"};
    for (const peerServer* server : {&mp3Server, &aacServer}) {
        const bool isMp3 = server == &mp3Server;
        SCOPED_TRACE(isMp3 ? "mp3" : "aac");
        const std::string stream = server->dir() + (isMp3 ? "/stream.mp3" : "/stream.aac");
        EXPECT_EQ(isMp3 ? "mp3 44100 2" : "aac 44100 2", probeFormat(stream));
        const std::vector<int> order = toneOrder(toneWindows(decodeMono8k(stream), {440, 660, 880}));
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ((std::vector<int>{440, 660, 880}), std::vector<int>(order.begin(), order.begin() + 3));
        const std::vector<std::string> titles = server->titles();
        ASSERT_GE(titles.size(), 3u);
        EXPECT_EQ(expectedTitles, std::vector<std::string>(titles.begin(), titles.begin() + 3));
    }
}

// FLAC, Ogg Vorbis, MP3 and WAV files play to the server in playlist order, the tagged ones
// titled from their tags.
TEST_F(VtCoderSystem, PlaysAFlacOggMp3AndWavPlaylistInOrder) {
    peerServer server(m_dir / "server", m_password);
    const std::string flac = m_dir / "f.flac";
    const std::string ogg = m_dir / "o.ogg";
    ASSERT_TRUE(makeFlac(flac, 440, 4, "Foxtrot", "Sys Artist"));
    ASSERT_TRUE(makeOgg(ogg, 660, 4, "Oscar", "Sys Artist"));
    const std::string conf = writeConfig("shuffle=0\n" + endpoint(1, "mp3", 128000, server.port()),
                                         {flac, ogg, tone("m.mp3", 880, 4, "Mike"), tone("Whiskey.wav", 1320, 4)});
    startCoder({conf});
    // The fifth title (the playlist again) goes out once the fourth track has played.
    ASSERT_TRUE(waitFor([&] { return server.titles().size() >= 5; }, 150));
    ASSERT_TRUE(stopCoder());

    const std::vector<int> order =
        toneOrder(toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 660, 880, 1320}));
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ((std::vector<int>{440, 660, 880, 1320}), std::vector<int>(order.begin(), order.begin() + 4));
    const std::vector<std::string> titles = server.titles();
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"Sys Artist - Foxtrot", "Sys Artist - Oscar", "Sys Artist - Mike", "Whiskey"}),
              std::vector<std::string>(titles.begin(), titles.begin() + 4));
    EXPECT_EQ(0u, countOf(log(), "E [DECODE]"));
}

// A regular file of raw PCM as the capture device: it takes the air from the playlist and is
// read at the pace of real time.
TEST_F(VtCoderSystem, ARawFileAsTheCaptureDeviceTakesTheAir) {
    peerServer server(m_dir / "server", m_password);
    const std::string raw = m_dir / "card.raw";
    ASSERT_TRUE(shell("sox -q -n -r 44100 -c 2 -b 16 -e signed -t raw " + shellQuoted(raw) +
                      " synth 20 sine 1320 vol 0.5"));
    const std::string conf =
        writeConfig("shuffle=0\ncapture=1\ncapturedevice=" + raw + "\n" + endpoint(1, "mp3", 128000, server.port()),
                    {tone("a.mp3", 440, 4, "Alpha")});
    startCoder({conf});
    // About four seconds at 128 kbit/s.
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 64000; }, 90));
    ASSERT_TRUE(stopCoder());

    const std::vector<std::string> lines = log();
    EXPECT_EQ(1u, countOf(lines, "I [captureUnix] " + raw +
                                     " is not a sound device: reading raw 16-bit little-endian PCM at 44100 Hz, 2 channels"));
    const std::vector<int> windows = toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 1320});
    const std::vector<int> order = toneOrder(windows);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(std::vector<int>{1320}, order);
}

// A track change cross-fades only when both tracks last at least xfadethreshold.
TEST_F(VtCoderSystem, CrossFadesOnlyBetweenTracksLongerThanTheThreshold) {
    peerServer server(m_dir / "server", m_password);
    const std::string conf = writeConfig(
        "shuffle=0\nxfade=1\nxfadethreshold=5\n" + endpoint(1, "mp3", 128000, server.port()),
        {tone("long1.mp3", 440, 6, "Long One"), tone("long2.mp3", 660, 6, "Long Two"),
         tone("short1.mp3", 880, 3, "Short One"), tone("short2.mp3", 550, 3, "Short Two")});
    startCoder({conf});
    // The fifth title (the playlist again) goes out as its audio starts; a few
    // seconds more of it show the last change.
    ASSERT_TRUE(waitFor([&] { return server.titles().size() >= 5; }, 150));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(stopCoder());

    const std::vector<int> windows = toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 660, 880, 550});
    struct change {
        int from, to;
        bool fades;
    };
    static const change changes[] = {
        {440, 660, true},   // both long
        {660, 880, false},  // into a short track
        {880, 550, false},  // between short tracks
        {550, 440, false},  // out of a short track
    };
    std::string runs;  // shown on failure: tone x windows
    for (std::size_t i = 0; i < windows.size();) {
        std::size_t j = i;
        while (j < windows.size() && windows[j] == windows[i]) ++j;
        runs += " " + std::to_string(windows[i]) + "x" + std::to_string(j - i);
        i = j;
    }
    SCOPED_TRACE("windows:" + runs);
    for (const change& c : changes) {
        const int mixed = mixedBetween(windows, c.from, c.to);
        ASSERT_GE(mixed, 0) << c.from << " -> " << c.to << " not found";
        if (c.fades)
            EXPECT_GE(mixed, 3) << c.from << " -> " << c.to << ": a one-second fade mixes several windows";
        else
            EXPECT_LE(mixed, 1) << c.from << " -> " << c.to;
    }
}

// SIGUSR2 toggles shuffle, SIGUSR1 reloads the playlist, SIGWINCH ends the
// track at once, SIGHUP rotates the log, SIGTERM ends the program within a
// few seconds; configrewrite writes the changed shuffle back.
TEST_F(VtCoderSystem, SignalsAndTheConfigurationRewrite) {
    peerServer server(m_dir / "server", m_password);
    const std::string conf = writeConfig("shuffle=1\nconfigrewrite=1\n" + endpoint(1, "mp3", 128000, server.port()),
                                         {tone("a.mp3", 440, 60, "Long A"), tone("b.mp3", 660, 60, "Long B")});
    const std::string next = tone("d.mp3", 880, 20, "Next D");
    startCoder({conf});
    ASSERT_TRUE(waitForLog("I [DECODE] Next file is ", 60));
    ASSERT_TRUE(waitFor([&] { return !server.titles().empty(); }, 60));

    // Three toggles, each waited for (signals that come together count once): off, on, off.
    const std::string toggle = "I [MAIN] SIGUSR2; Toggle Shuffle ";
    for (std::size_t i = 1; i <= 3; ++i) {
        m_coder->signal(SIGUSR2);
        ASSERT_TRUE(waitFor([&] { return countOf(log(), toggle) >= i; }, 20)) << i;
    }
    std::vector<std::string> toggles;
    for (const std::string& l : log())
        if (l.compare(0, toggle.size(), toggle) == 0) toggles.push_back(l.substr(toggle.size()));
    EXPECT_EQ((std::vector<std::string>{"off", "on", "off"}), toggles);

    // The playlist file now names another track: after the reload and the skip it plays next.
    std::ofstream(m_dir / "master.lst") << next << "\n";
    m_coder->signal(SIGUSR1);
    ASSERT_TRUE(waitForLog("I [MAIN] SIGUSR1; Reload Playlist", 20));
    const auto skipped = std::chrono::steady_clock::now();
    m_coder->signal(SIGWINCH);
    ASSERT_TRUE(waitForLog("I [MAIN] SIGWINCH; Next Song", 20));
    ASSERT_TRUE(waitForLog("I [DECODE] Next file is " + next, 20));
    // The skipped track would have lasted a minute; its successor's title comes well before.
    ASSERT_TRUE(waitFor([&] { return server.titles().back() == "Sys Artist - Next D"; }, 45));
    EXPECT_LT(std::chrono::steady_clock::now() - skipped, std::chrono::seconds(50));

    m_coder->signal(SIGHUP);
    const std::string backup = m_dir / "vt_1.log";
    ASSERT_TRUE(waitFor([&] { return indexOf(logTexts(backup), "I [MAIN] SIGHUP; Rotating Log File") != std::string::npos; },
                        20));
    EXPECT_NE(std::string::npos, indexOf(logTexts(backup), "I [MAIN] PID: "));
    EXPECT_EQ(std::string::npos, indexOf(log(), "I [MAIN] PID: "));

    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopCoder(20));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_NE(std::string::npos, indexOf(log(), "I [MAIN] Exiting loop"));

    const std::vector<std::string> rewritten = splitLines(readFile(conf));
    EXPECT_EQ(1u, countOf(rewritten, "shuffle=0"));
    EXPECT_EQ(0u, countOf(rewritten, "shuffle=1"));
    EXPECT_EQ(1u, countOf(rewritten, "configrewrite=1"));
}

// One server refuses the stream from the start: the other streams at its
// rate regardless, and the first catches up once it accepts.
TEST_F(VtCoderSystem, EndpointWhoseServerIsDownCatchesUpWhenItAppears) {
    peerServer late(m_dir / "late", m_password, {"--refuse"});
    peerServer up(m_dir / "up", m_password);
    const std::string conf =
        writeConfig("shuffle=0\n" + endpoint(1, "mp3", 128000, late.port()) + endpoint(2, "aacp", 96000, up.port()),
                    {tone("a.mp3", 440, 20, "Alpha"), tone("b.mp3", 660, 20, "Bravo")});
    startCoder({conf});
    ASSERT_TRUE(waitFor([&] { return up.audioBytes() > 0; }, 60));

    // Past the first burst of buffered audio, the other endpoint keeps the AAC rate.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long before = up.audioBytes();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long perSecond = (up.audioBytes() - before) / 10;
    EXPECT_GT(perSecond, 96000 / 8 / 2) << "bytes per second";
    EXPECT_LT(perSecond, 96000 / 8 * 2) << "bytes per second";
    EXPECT_EQ(0, late.audioBytes());

    late.command("accept");
    ASSERT_TRUE(waitFor([&] { return late.audioBytes() > 0; }, 90)) << "the late server never got audio";
    const long long lateBefore = late.audioBytes();
    const long long upBefore = up.audioBytes();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_GT(late.audioBytes(), lateBefore);
    EXPECT_GT(up.audioBytes(), upBefore);
    ASSERT_TRUE(stopCoder());
    EXPECT_EQ("mp3 44100 2", probeFormat(late.dir() + "/stream.mp3"));
}

}  // namespace
