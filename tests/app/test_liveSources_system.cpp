// The real vt_coder with live sources that stop, trickle or end, heard at the stand-in
// version-1 server: the station stays on the air at its full bit rate with one source
// connection (silence fills in for a DJ who sends nothing or too slowly, for a capture pipe
// without a writer), a DJ session hears only its own audio, and a relay takes the air right
// after start-up and is gone from the stream at once when its event ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/systemSupport.h"
#include "common/freePort.h"

using namespace systest;

namespace {

const long long kBytesPerSecond = 16000;  // the endpoint's 128 kbit/s
const std::size_t kWindowBytes = kBytesPerSecond / 10;  // one 100 ms window of toneWindows

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "<unix time> <bytes>" lines of the stand-in server's arrivals file.
std::vector<std::pair<double, long long>> arrivals(const std::string& path) {
    std::vector<std::pair<double, long long>> out;
    std::istringstream in(readFile(path));
    double t;
    long long n;
    while (in >> t >> n) out.push_back({t, n});
    return out;
}

// The stream kept its rate between from and to: every 5 s slot brought at least 90 % of
// the bit rate, and no pause between two pieces reached 2 s.
void expectFullRate(const std::vector<std::pair<double, long long>>& got, double from, double to) {
    ASSERT_FALSE(got.empty());
    for (double slot = from; slot + 5 <= to; slot += 5) {
        long long bytes = 0;
        for (const auto& a : got)
            if (a.first >= slot && a.first < slot + 5) bytes += a.second;
        EXPECT_GE(bytes, kBytesPerSecond * 5 * 9 / 10) << "the 5 s from " << slot - from << " s";
    }
    for (std::size_t i = 1; i < got.size(); ++i)
        if (got[i].first > from && got[i - 1].first < to) {
            EXPECT_LT(got[i].first - got[i - 1].first, 2.0) << "a pause at " << got[i - 1].first - from << " s";
        }
}

// The longest run of silent windows.
std::size_t longestSilence(const std::vector<int>& windows) {
    std::size_t best = 0, run = 0;
    for (int w : windows) {
        run = w == 0 ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

class LiveSourcesSystem : public ::testing::Test {
public:
    std::string logFile() const { return m_dir / "vt.log"; }
    std::vector<std::string> log() const { return logTexts(logFile()); }

    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : log()) std::fprintf(stderr, "  log: %s\n", l.c_str());
    }

    // The configuration: a 440 Hz playlist track of the given length, one MP3 endpoint at
    // 128 kbit/s on the stand-in server, no cross-fade, and the extra lines.
    std::string configure(const peerServer& server, int playlistSeconds, const std::string& extra) {
        EXPECT_TRUE(makeMp3(m_dir / "playlist.mp3", 440, playlistSeconds, "Long Tone", "Sys Artist"));
        std::ofstream(m_dir / "master.lst") << (m_dir / "playlist.mp3") << "\n";
        const std::string conf = m_dir / "vt.conf";
        std::ofstream(conf) << "logfile=" << logFile() << "\nscreenlog=0\nplaylistfile=" << (m_dir / "master.lst")
                            << "\nplaylists=" << m_dir.path() << "/prio/\narchive=" << m_dir.path()
                            << "/archive/\nshuffle=0\nxfade=0\ndjport2=0\nflashpolicyserverport=0\nadminport=0\n"
                            << "endpointname_1=ep1\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            << "channels_1=2\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" << server.port()
                            << "\npassword_1=" << m_password << "\n"
                            << extra;
        return conf;
    }

    // A DJ account "night" enabled by the calendar, on a free djport.
    std::string djLines() {
        m_djport = testPorts::freeTcpPortRun(2, 20000);  // the DJ listener takes djport + 1
        EXPECT_NE(0, m_djport);
        std::ofstream(m_dir / "calendar.xml") << calendarWithDJ("night");
        return "calendarfile=" + (m_dir / "calendar.xml") + "\ndjport=" + std::to_string(m_djport) +
               "\ndjlogin_1=night\ndjpassword_1=moon\ndjpriority_1=1\n";
    }

    // Runs the version-1 DJ client to its end: file at rate bytes/s, then hold seconds silent.
    void runDJ(const std::string& file, int rate, double hold, const std::string& out) {
        const std::string client = "python3 " + std::string(VT_SOURCE_DIR) + "/tests/peer/djv1client.py --port " +
                                   std::to_string(m_djport) +
                                   " --login night --password moon --header 'Content-Type: audio/mpeg' --file " +
                                   file + " --rate " + std::to_string(rate) + " --hold " + std::to_string(hold) +
                                   " > " + out + " 2>&1";
        EXPECT_EQ(0, std::system(client.c_str())) << readFile(out);
        EXPECT_NE(std::string::npos, readFile(out).find("REPLY b'OK2")) << readFile(out);
    }

    tempDir m_dir;
    const std::string m_password = "live" + std::to_string(::getpid());
    int m_djport = 0;
};

// How a live source on the air gives no audio, or too little, and what the stream then shows.
struct quietCase {
    const char* name;
    std::function<std::string(LiveSourcesSystem&)> lines;  // extra configuration
    std::function<void(LiveSourcesSystem&)> play;           // the source's part, to its end
    const char* quiet;                                      // the log line of the quiet spell
    std::size_t minSilentWindows;  // the longest silence the stream must hold
    std::size_t minDJWindows;      // 880 Hz windows
};

const quietCase kQuietCases[] = {
    // He keeps the air: the stream is silent, not the playlist.
    {"SilentDJ", [](LiveSourcesSystem& t) { return t.djLines(); },
     [](LiveSourcesSystem& t) {
         ASSERT_TRUE(makeMp3(t.m_dir / "dj.mp3", 880, 3, "ignored", "ignored"));
         t.runDJ(t.m_dir / "dj.mp3", 16000, 12, t.m_dir / "client.out");
     },
     "W [DECODE] DJ stream has no audio, sending silence", 100, 20},
    // His audio is heard with silence between (a window half silent does not count as his).
    {"DJAtHalfRealTime", [](LiveSourcesSystem& t) { return t.djLines(); },
     [](LiveSourcesSystem& t) {
         ASSERT_TRUE(makeMp3(t.m_dir / "dj.mp3", 880, 7, "ignored", "ignored"));
         t.runDJ(t.m_dir / "dj.mp3", 8000, 0, t.m_dir / "client.out");
     },
     "W [DECODE] DJ stream has no audio, sending silence", 0, 20},
    {"CapturePipeWithoutWriter",
     [](LiveSourcesSystem& t) {
         EXPECT_EQ(0, ::mkfifo((t.m_dir / "capture.fifo").c_str(), 0600));
         return "capture=1\ncapturedevice=" + (t.m_dir / "capture.fifo") +
                "\ncapturesamplerate=44100\ncapturechannels=2\n";
     },
     [](LiveSourcesSystem&) { std::this_thread::sleep_for(std::chrono::seconds(15)); },
     "W [DECODE] Capture has no audio, sending silence", 130, 0},
};

void PrintTo(const quietCase& c, std::ostream* os) { *os << c.name; }

class QuietSourceSystem : public LiveSourcesSystem, public ::testing::WithParamInterface<quietCase> {};

// A live source on the air without audio, or with too little, keeps the station on the air
// at its full rate on its one source connection.
TEST_P(QuietSourceSystem, KeepsTheStationOnTheAirAtItsFullRate) {
    const quietCase& c = GetParam();
    peerServer server(m_dir / "server", m_password);
    const std::string conf = configure(server, 60, c.lines(*this));
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 3 * kBytesPerSecond; }, 60));
    const double from = nowSeconds();
    c.play(*this);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double to = nowSeconds();
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));

    expectFullRate(arrivals(server.dir() + "/source-1.arrivals"), from, to);
    EXPECT_FALSE(exists(server.dir() + "/source-2.audio")) << "the server saw the source go";
    EXPECT_EQ(1u, countOf(log(), c.quiet));
    const std::vector<int> windows = toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 880});
    EXPECT_GE(longestSilence(windows), c.minSilentWindows);
    EXPECT_GE(static_cast<std::size_t>(std::count(windows.begin(), windows.end(), 880)), c.minDJWindows);
}

INSTANTIATE_TEST_SUITE_P(LiveSources, QuietSourceSystem, ::testing::ValuesIn(kQuietCases),
                         [](const ::testing::TestParamInfo<quietCase>& info) { return info.param.name; });

// A DJ who sent far ahead of real time and left by itself: what the station had not played of
// his stream plays out, up to a few seconds, the rest is dropped, and the next DJ (who waits
// meanwhile) has a session that carries only its own tone.
TEST_F(LiveSourcesSystem, ADJSessionHearsOnlyItsOwnAudio) {
    peerServer server(m_dir / "server", m_password);
    const std::string conf = configure(server, 60, djLines());
    ASSERT_TRUE(makeMp3(m_dir / "first.mp3", 880, 14, "ignored", "ignored"));
    ASSERT_TRUE(makeMp3(m_dir / "second.mp3", 660, 6, "ignored", "ignored"));
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 3 * kBytesPerSecond; }, 60));
    // Fourteen seconds in three and a half, then gone.
    runDJ(m_dir / "first.mp3", 64000, 0, m_dir / "first.out");
    runDJ(m_dir / "second.mp3", 16000, 0, m_dir / "second.out");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));

    const std::vector<int> windows = toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 660, 880});
    const auto count = [&](int tone) { return std::count(windows.begin(), windows.end(), tone); };
    // The first session lasted about three and a half seconds of the clock, a second more
    // was on its way, and five played out after its end (its delay line's last second fading
    // into the next session): some ten seconds of its fourteen.
    EXPECT_GE(count(880), 80);
    EXPECT_LE(count(880), 125);
    EXPECT_GE(count(660), 50);
    const std::vector<int> order = toneOrder(windows);
    ASSERT_GE(order.size(), 3u) << ::testing::PrintToString(order);
    EXPECT_EQ(440, order[0]);
    EXPECT_EQ(880, order[1]);
    EXPECT_EQ(order.end(), std::find(std::find(order.begin(), order.end(), 660), order.end(), 880))
        << ::testing::PrintToString(order);
}

// A capture pipe fed at twice real time in writes of odd sizes, so that nearly every write
// ends inside a frame: the ring absorbs the lead and each frame reaches the air whole, so the
// tone stays clean in every second of it (at least 30 dB above everything else).
TEST_F(LiveSourcesSystem, ACaptureFedInOddPiecesAtTwiceRealTimeKeepsItsToneClean) {
    peerServer server(m_dir / "server", m_password);
    const std::string fifo = m_dir / "capture.fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string conf = configure(server, 60,
                                       "capture=1\ncapturedevice=" + fifo +
                                           "\ncapturesamplerate=44100\ncapturechannels=2\n");
    // Ten seconds of a 1 kHz stereo tone, written in five.
    const int rate = 44100;
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(rate) * 10 * 4);
    for (std::size_t k = 0; k < pcm.size() / 4; ++k) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * k / rate)));
        pcm[k * 4] = pcm[k * 4 + 2] = static_cast<std::uint8_t>(v);
        pcm[k * 4 + 1] = pcm[k * 4 + 3] = static_cast<std::uint8_t>(v >> 8);
    }
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return server.audioBytes() > 2 * kBytesPerSecond; }, 60));
    {
        std::ofstream out(fifo, std::ios::binary);
        static const std::size_t pieces[] = {1, 3, 777, 5, 1001, 2, 4093, 7};
        const auto begun = std::chrono::steady_clock::now();
        for (std::size_t at = 0, i = 0; at < pcm.size() && out; ++i) {
            const std::size_t n = std::min(pieces[i % 8], pcm.size() - at);
            out.write(reinterpret_cast<const char*>(pcm.data() + at), static_cast<std::streamsize>(n));
            out.flush();
            at += n;
            std::this_thread::sleep_until(begun + std::chrono::microseconds(at * 1000000 / (2 * 4 * rate)));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));

    EXPECT_EQ(0u, countOf(log(), "W [captureUnix] Processing delay"));
    const std::vector<short> samples = decodeMono8k(server.dir() + "/stream.mp3");
    const std::vector<int> windows = toneWindows(samples, {1000});
    const auto first = std::find(windows.begin(), windows.end(), 1000);
    ASSERT_NE(windows.end(), first);
    const std::size_t from = static_cast<std::size_t>(first - windows.begin()) * 800;
    // The seconds wholly inside the tone, past its first window.
    int seconds = 0;
    for (std::size_t at = from + 800; at + 8000 <= samples.size() && at + 8000 <= from + 9 * 8000; at += 8000) {
        double energy = 0, s1 = 0, s2 = 0;
        const double coeff = 2 * std::cos(2 * M_PI * 1000 / 8000.0);
        for (std::size_t i = at; i < at + 8000; ++i) {
            energy += double(samples[i]) * samples[i];
            const double s0 = samples[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double tone = 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / 8000;
        const double rest = std::max(energy - tone, 1e-9);
        EXPECT_GT(10 * std::log10(tone / rest), 30.0) << "the second from " << (at - from) / 8000.0 << " s";
        ++seconds;
    }
    EXPECT_GE(seconds, 8);
}

// When a file was last written, in Unix seconds.
double modifiedAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The stream's own clock: the time at which the server was due to have the byte at offset,
// the sender pacing the connection at the bit rate from one start. A sender lets out each
// slice once it is due, never before, so the earliest piece fixes the start; offsets then
// time audio without the slices' rounding or a loaded machine's late sends.
double dueAt(const std::vector<std::pair<double, long long>>& got, long long offset) {
    double start = 0;
    long long total = 0;
    for (const auto& a : got) {
        total += a.second;
        const double from = a.first - static_cast<double>(total) / kBytesPerSecond;
        if (total == a.second || from < start) start = from;
    }
    return start + static_cast<double>(offset) / kBytesPerSecond;
}

// A relay event that runs when the program starts takes the air as soon as its upstream
// streams, before the playlist's first track, and leaves the stream at once at the event's
// end: what the station had not played of it (in the relay ring, in its decoder) is dropped.
// The upstream sends as servers do: a second at once, then real time (660 Hz), and a few
// seconds before the event's end twenty seconds at once (880 Hz), which is still waiting at
// the end. Audio reaches the server through the road (the decode thread's lead on the clock,
// the encoder's ring); what the server gets at a login started that road afresh, so how long
// it takes depends on the session. The burst's first tone, sent when nothing of the relay
// waited, measures it: the relay's last tone must leave the server no later after the end
// than that, give or take a decode step of the relay.
TEST_F(LiveSourcesSystem, ARelayTakesTheAirAtStartUpAndEndsAtOnce) {
    peerServer server(m_dir / "server", m_password);
    for (int tone : {660, 880}) {
        const std::string name = m_dir / ("relay" + std::to_string(tone));
        ASSERT_TRUE(makeWav(name + ".wav", tone, tone == 660 ? 60 : 20));
        ASSERT_TRUE(shell("lame --quiet -b 128 " + shellQuoted(name + ".wav") + " " + shellQuoted(name + ".mp3")));
    }
    const std::string conf = configure(server, 60, "calendarfile=" + (m_dir / "calendar.xml") + "\n");
    // Running since a minute ago, until some thirty seconds from now (a start on a busy
    // machine can take ten of them); the burst comes six seconds before its end.
    const time_t begun = time(nullptr) - 60;
    const time_t until = begun + 90;
    const std::string routes = m_dir / "routes.json";
    std::ofstream(routes) << "{\"/live\": {\"once\": true, \"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", "
                             "\"audio/mpeg\"], [\"icy-br\", \"128\"]], \"body\": {\"parts\": [{\"audio_file\": \""
                          << (m_dir / "relay660.mp3") << "\", \"rate\": " << kBytesPerSecond
                          << ", \"ahead\": " << kBytesPerSecond << ", \"until\": " << until - 6
                          << "}, {\"audio_file\": \"" << (m_dir / "relay880.mp3")
                          << "\", \"bytes\": " << 20 * kBytesPerSecond << "}], \"then\": \"hold\"}}}";
    shell("mkdir -p " + shellQuoted(m_dir / "relay"));
    childProcess remote({"/usr/bin/python3", std::string(VT_SOURCE_DIR) + "/tests/peer/relayserver.py", "--routes",
                         routes, "--out-dir", m_dir / "relay"},
                        m_dir.path(), m_dir / "relay.out", m_dir / "relay.err", true);
    ASSERT_TRUE(waitFor([&] { return readFile(m_dir / "relay.out").find("READY") != std::string::npos; }, 30));
    std::istringstream portLine(readFile(m_dir / "relay.out"));
    std::string word;
    int remotePort = 0;
    portLine >> word >> remotePort;
    const std::string date = calendarDate(begun), clock = calendarClock(begun);
    std::ofstream(m_dir / "calendar.xml") << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n"
                                             "<event type=\"relay\">\n<relay priority=\"1\" url=\"http://127.0.0.1:"
                                          << remotePort << "/live\" />\n<calendar startdate=\"" << date
                                          << "\" starttime=\"" << clock
                                          << "\" duration=\"00:01:30\" />\n</event>\n</eventlist>\n";
    const double started = nowSeconds();
    childProcess coder({programPath(), conf}, m_dir.path(), m_dir / "coder.out", m_dir / "coder.err", false);
    ASSERT_TRUE(waitFor([&] { return exists(m_dir / "relay/ends.log"); }, 90));
    // The stream goes on for eight seconds after the end: more than a play-out of what the relay
    // left would take, so the playlist is heard after it either way.
    const long long byEnd = server.audioBytes();
    EXPECT_TRUE(waitFor([&] { return server.audioBytes() > byEnd + 8 * kBytesPerSecond; }, 60));
    coder.signal(SIGTERM);
    EXPECT_EQ(0, coder.waitExit(20));

    const double asked = modifiedAt(m_dir / "relay/request-1.txt");  // the stream starts right after
    EXPECT_LT(asked - started, 20.0) << "the playlist's first track is a minute long";
    double ended = 0;
    std::istringstream(readFile(m_dir / "relay/ends.log")) >> ended;
    // The calendar looks once a second.
    EXPECT_GT(ended, static_cast<double>(until) - 1.5) << "the event ended early";
    double burst = 0;  // when the upstream began to send its second part
    {
        std::istringstream parts(readFile(m_dir / "relay/parts.log"));
        double at;
        int request, part;
        while (parts >> at >> request >> part)
            if (part == 1) burst = at;
    }
    ASSERT_GT(burst, 0.0) << "the burst was never sent";
    ASSERT_GT(burst - asked, 3.0) << "the relay started too late to be heard at real time before its burst";

    ASSERT_FALSE(exists(server.dir() + "/source-2.audio")) << "the server saw the source go";
    const std::vector<std::pair<double, long long>> got = arrivals(server.dir() + "/source-1.arrivals");
    const std::vector<int> windows = toneWindows(decodeMono8k(server.dir() + "/stream.mp3"), {440, 660, 880});
    const std::vector<int> order = toneOrder(windows);
    ASSERT_EQ(3u, order.size()) << "the relay's two parts, then the playlist: " << ::testing::PrintToString(order);
    EXPECT_EQ(660, order[0]) << "the relay did not take the air first: " << ::testing::PrintToString(order);
    EXPECT_EQ(880, order[1]) << ::testing::PrintToString(order);
    EXPECT_EQ(440, order[2]) << ::testing::PrintToString(order);
    const auto first = std::find(windows.begin(), windows.end(), 660);
    const auto burstFirst = std::find(first, windows.end(), 880);
    ASSERT_NE(windows.end(), burstFirst);
    EXPECT_EQ(0, std::count(windows.begin(), first, 440)) << "the playlist played before the relay";
    EXPECT_EQ(0, std::count(burstFirst, windows.end(), 660)) << "the relay's real-time part came after its burst";
    const std::size_t firstAt = static_cast<std::size_t>(first - windows.begin());
    const std::size_t burstAt = static_cast<std::size_t>(burstFirst - windows.begin());
    const std::size_t lastAt = windows.rend() - std::find(windows.rbegin(), windows.rend(), 880);  // one past it
    // The relay's tones from its start to its end: at least what the clock gave it on the air.
    EXPECT_GT(lastAt - firstAt, static_cast<std::size_t>((ended - asked - 1) * 10)) << "the relay was cut short";
    const double burstCame = dueAt(got, static_cast<long long>(burstAt * kWindowBytes)) - burst;
    const double lastLeft = dueAt(got, static_cast<long long>(lastAt * kWindowBytes)) - ended;
    // The road's lead on the clock changes by up to a step of the relay's decoder (three
    // quarters of a second at most) between the two. What the relay had sent and the station
    // not played is some ten seconds at the end; a play-out of it would add five.
    EXPECT_LT(lastLeft - burstCame, 1.5) << "the relay plays on after its end: its burst was heard " << burstCame
                                         << " s after it was sent, its last tone " << lastLeft
                                         << " s after the event's end";
    RecordProperty("startSeconds", std::to_string(asked - started));
    RecordProperty("burstCameSeconds", std::to_string(burstCame));
    RecordProperty("lastLeftSeconds", std::to_string(lastLeft));
}

}  // namespace
