// The version-1 stream against the stand-in server: the login and header
// lines byte for byte, audio at the bit rate, refused passwords, servers that
// close, refuse, never answer or stop reading, and the statuses on the way.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "audio/mpegAudioHeader.h"
#include "output/vantorStream.h"
#include "common/logCapture.h"
#include "support/socketTestUtil.h"
#include "support/startGate.h"
#include "v1peer.h"

using namespace outtest;

namespace {

const int kBitRate = 128000;

// A stream thread for the test; stopped and joined when it goes.
class runningStream {
public:
    runningStream(const std::string& host, int port, const std::string& password, encoderOutputBuffer& ring,
                  int bitRate = kBitRate, const std::string& endpointName = std::string(),
                  startGate* gate = nullptr, streamAirListener* onAir = nullptr)
        : m_stream(new Tthread<vantorStream>(host, static_cast<unsigned>(port), password, bitRate, "mp3", &ring,
                                             gate, endpointName, onAir))
    {
        m_watcher = std::thread([this] { watch(); });
        waitFor([this] { return !statuses().empty(); }, 5);
        m_stream->start();
    }
    ~runningStream() { stop(); }
    void stop()
    {
        setStopFlag(true);
        m_watching = false;
        if (m_watcher.joinable()) m_watcher.join();
        if (m_stream) m_stream->join();
    }
    vantorStream& stream() { return *m_stream; }
    // Every status the stream has shown so far, in order, without repeats.
    std::vector<std::string> statuses()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_statuses;
    }
    // The same without "Connecting", which lasts only microseconds on 127.0.0.1.
    std::vector<std::string> steadyStatuses()
    {
        std::vector<std::string> out;
        for (const std::string& s : statuses())
            if (s != "Connecting" && (out.empty() || out.back() != s)) out.push_back(s);
        return out;
    }
    bool sawStatus(const std::string& s)
    {
        const std::vector<std::string> all = statuses();
        return std::find(all.begin(), all.end(), s) != all.end();
    }
    bool waitStatus(const std::string& s, double seconds)
    {
        return waitFor([&] { return m_stream->status() == s; }, seconds);
    }

private:
    void watch()
    {
        while (m_watching) {
            const std::string s = m_stream->status();
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_statuses.empty() || m_statuses.back() != s) m_statuses.push_back(s);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::unique_ptr<Tthread<vantorStream>> m_stream;
    std::atomic<bool> m_watching{true};
    std::mutex m_lock;
    std::vector<std::string> m_statuses;
    std::thread m_watcher;
};

// What the stream tells its title sender, in order.
class airRecord final : public streamAirListener {
public:
    void streamOnAir(bool onAir) noexcept override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_told.push_back(onAir);
    }
    std::vector<bool> told()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_told;
    }

private:
    std::mutex m_lock;
    std::vector<bool> m_told;
};

class vantorStreamServer : public stallManagerFixture {
protected:
    static const std::vector<std::uint8_t>& mp3()
    {
        static const std::vector<std::uint8_t> bytes = mp3Bytes(kBitRate, 20.0);
        return bytes;
    }
    // The log lines of the stream, without its prefix.
    std::vector<std::string> streamLines(testLog::capture& log, const vantorStream& s)
    {
        std::vector<std::string> out;
        for (const std::string& l : log.linesStartingWith(s.logPrefix())) out.push_back(l.substr(0, 2) + l.substr(2 + s.logPrefix().size()));
        return out;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Audio bytes that arrived between from and to (wall-clock seconds).
    static std::size_t bytesBetween(const std::vector<arrival>& a, double from, double to)
    {
        std::size_t n = 0;
        for (const arrival& x : a)
            if (x.time >= from && x.time < to) n += x.bytes;
        return n;
    }
    testLog::capture m_log;
};

} // namespace

TEST_F(vantorStreamServer, logsInWithTheExactLinesThenStreamsAtTheBitRate)
{
    loadOptions("streamtitle=Test Radio\ngenre=Test Genre\nstreamurl=http://radio.test/\npublic=1");
    v1peer peer({"--password", "pw"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);

    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("headers-done").empty(); }, 20));
    // From the login on (the stream starts from the live audio, not what waited
    // before), the ring always holds more than the pacing lets out.
    ringFeeder feeder(ring, mp3(), 0);
    EXPECT_EQ("pw\r\n"
              "icy-name:Test Radio\r\nicy-genre:Test Genre\r\nicy-url:http://radio.test/\r\nicy-irc:N/A\r\n"
              "icy-icq:N/A\r\nicy-aim:N/A\r\nicy-pub:1\r\ncontent-type:audio/mpeg\r\nicy-prebuffer:64000\r\n"
              "icy-br:128\r\n\r\n",
              peer.login(1));
    EXPECT_TRUE(s.waitStatus("OK", 5));

    // Ten seconds, after the first second of pacing: 160,000 bytes within 10 %.
    const double start = v1peer::eventTime(peer.eventsOf("headers-done")[0]);
    sleepSeconds(start + 12.0 - wallSeconds());
    const std::size_t got = bytesBetween(peer.arrivals(1), start + 1.0, start + 11.0);
    EXPECT_GT(got, 144000u);
    EXPECT_LT(got, 176000u);

    // What arrives is the encoder's MP3 stream from its first frame.
    const std::string audio = peer.audio(1);
    ASSERT_GT(audio.size(), 4u);
    const audioFrameInfo first = parseMPEGAudioHeader(reinterpret_cast<const std::uint8_t*>(audio.data()), 4);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(128000u, first.bitRate);
    EXPECT_EQ(0, std::memcmp(audio.data(), mp3().data(), 64));

    s.stop();
    feeder.stop();
    // Every byte counted as sent reached the server.
    EXPECT_TRUE(waitFor([&] { return peer.audioBytes(1) == s.stream().bytesSent(); }, 10)) << peer.audioBytes(1);
    EXPECT_EQ(1u, peer.sourceConnections());

    const std::vector<std::string> lines = streamLines(m_log, s.stream());
    const std::vector<std::string> expected = {
        "I  giving replay gain calculator a head start", "I  running", "I  Creating stream socket",
        "I  Connected to host server (127.0.0.1:" + std::to_string(peer.port() + 1) + ")",
        "I  Host server gave success (OK2)", "I  Stream to 127.0.0.1 established",
        "I  Sending stream information"};
    EXPECT_EQ(expected, lines);
    EXPECT_EQ((std::vector<std::string>{"Disconnected", "Negotiating", "OK"}), s.steadyStatuses());
}

// The stream waits at the start gate: nothing connects until it opens; a stop
// ends the wait of a stream whose gate never opens.
TEST_F(vantorStreamServer, theStreamConnectsOnlyOnceTheStartGateOpens)
{
    v1peer peer({"--password", "pw"});
    encoderOutputBuffer ring(262144);
    ringFeeder feeder(ring, mp3(), 0);
    {
        startGate gate;
        runningStream s("127.0.0.1", peer.port(), "pw", ring, kBitRate, std::string(), &gate);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(0u, peer.sourceConnections());
        gate.open();
        ASSERT_TRUE(s.waitStatus("OK", 20));
        EXPECT_EQ(1u, peer.sourceConnections());
    }
    setStopFlag(false);
    startGate never;
    runningStream s("127.0.0.1", peer.port(), "pw", ring, kBitRate, std::string(), &never);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.stop();  // returns only once the thread has ended
    EXPECT_TRUE(has(streamLines(m_log, s.stream()), "I  giving replay gain calculator a head start"));
    EXPECT_EQ(1u, peer.sourceConnections());
    feeder.stop();
}

TEST_F(vantorStreamServer, aRefusedPasswordIsLoggedAndTheStreamLogsInAgainTenSecondsLater)
{
    v1peer peer({"--password", "right"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "wrong", ring);

    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("login-bad").empty(); }, 20));
    const double refused = v1peer::eventTime(peer.eventsOf("login-bad")[0]);
    EXPECT_TRUE(m_log.waitFor(" Disconnecting from stream host [waiting 10s]", 10));
    EXPECT_TRUE(s.waitStatus("Disconnected", 5));
    peer.command("password wrong");  // the next attempt gets in

    ASSERT_TRUE(waitFor([&] { return peer.sourceConnections() >= 2; }, 20));
    const double again = v1peer::eventTime(peer.eventsOf("source-connect")[1]);
    EXPECT_GE(again - refused, 9.5);
    EXPECT_LE(again - refused, 13.0);
    EXPECT_TRUE(waitFor([&] { return !peer.eventsOf("headers-done").empty(); }, 10));
    EXPECT_TRUE(s.waitStatus("OK", 5));
    EXPECT_EQ(0u, peer.headers(1).size());  // no header block after the refusal

    const std::vector<std::string> lines = streamLines(m_log, s.stream());
    EXPECT_TRUE(has(lines, "W  Got response from server[invalid password]"));
    EXPECT_TRUE(has(lines, "W  Disconnecting from stream host [waiting 10s]: the server replied [invalid password] (127.0.0.1:" +
                               std::to_string(peer.port() + 1) + ")"));
    EXPECT_FALSE(has(lines, "I  Host server gave success (invalid password)"));
    for (const testLog::logLine& l : m_log.entries()) EXPECT_EQ(std::string::npos, l.second.find("wrong\r"));
}

// A refused login says why, with what the server answered made fit for the
// log, and which endpoint and server it is about.
TEST_F(vantorStreamServer, aRefusedLoginSaysWhyAndNamesTheEndpoint)
{
    static const struct {
        const char* reply;  // the stand-in server's answer to the wrong password, Python escapes
        std::string response; // the "Got response" line's text, empty: no such line
        std::string reason;
    } cases[] = {
        {"invalid password\\r\\n", "invalid password", "the server replied [invalid password]"},
        {"", "",
         "closed without a reply (the server refused the login: most likely a wrong password, or a mount on that "
         "port that takes another one)"},
        {"Mount in use\\x00\\x1b[31m\\xff\\r\\n", "Mount in use\\x00\\x1B[31m\\xFF",
         "the server replied [Mount in use\\x00\\x1B[31m\\xFF]"},
        {"ERR", "", "closed during the reply [ERR]"},
    };
    // A long reply is cut at 200 characters.
    const std::string longReply(300, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        setStopFlag(false);  // the case before stopped its stream
        m_log.clear();
        v1peer peer({"--password", "right", "--bad-password-reply", c.reply});
        encoderOutputBuffer ring(262144);
        runningStream s("127.0.0.1", peer.port(), "wrong", ring, kBitRate, "studio");
        const std::string endpoint = " (endpoint studio at 127.0.0.1:" + std::to_string(peer.port() + 1) + ")";
        const std::string disconnect = " Disconnecting from stream host [waiting 10s]: " + c.reason + endpoint;
        const bool disconnected = m_log.waitFor(disconnect, 20);
        s.stop();
        ASSERT_TRUE(disconnected) << ::testing::PrintToString(m_log.lines());
        const std::vector<std::string> lines = streamLines(m_log, s.stream());
        EXPECT_TRUE(has(lines, "I  Connected to host server" + endpoint));
        EXPECT_TRUE(has(lines, "W " + disconnect));
        if (!c.response.empty()) {
            EXPECT_TRUE(has(lines, "W  Got response from server[" + c.response + "]"));
        }
    }
    {
        setStopFlag(false);
        m_log.clear();
        v1peer peer({"--password", "right", "--bad-password-reply", longReply + "\\r\\n"});
        encoderOutputBuffer ring(262144);
        runningStream s("127.0.0.1", peer.port(), "wrong", ring);
        ASSERT_TRUE(m_log.waitFor(" Disconnecting from stream host [waiting 10s]: ", 20));
        s.stop();
        const std::vector<std::string> lines = streamLines(m_log, s.stream());
        EXPECT_TRUE(has(lines, "W  Got response from server[" + std::string(200, 'x') + "...]"));
    }
}

TEST_F(vantorStreamServer, aServerThatClosesMidStreamIsReconnected)
{
    v1peer peer({"--password", "pw", "--close-after", "40000"});
    encoderOutputBuffer ring(262144);
    ringFeeder feeder(ring, mp3(), kBitRate / 8.0);
    airRecord air;
    runningStream s("127.0.0.1", peer.port(), "pw", ring, kBitRate, std::string(), nullptr, &air);

    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("source-closed").empty(); }, 20));
    // On air from the first audio; the stream may have seen the close and told so already.
    const std::vector<bool> toldAtClose = air.told();
    ASSERT_FALSE(toldAtClose.empty());
    EXPECT_TRUE(toldAtClose.front());
    EXPECT_LE(toldAtClose.size(), 2u);
    peer.command("close-after 0");
    EXPECT_TRUE(m_log.waitFor(" Disconnecting from stream host [waiting 10s]", 15));
    EXPECT_TRUE(waitFor([&] { return s.sawStatus("Disconnected") && s.statuses().back() != "OK"; }, 5));
    ASSERT_TRUE(waitFor([&] { return peer.eventsOf("headers-done").size() >= 2; }, 20));
    EXPECT_TRUE(s.waitStatus("OK", 5));
    EXPECT_EQ(peer.login(1), peer.login(2));  // the same login and header lines again
    EXPECT_TRUE(waitFor([&] { return peer.audioBytes(2) > 20000; }, 15));
    EXPECT_EQ(40000u, peer.audioBytes(1));
    // The new connection starts on a frame header, though the encoder's next bytes after the
    // login were the middle of a frame; so did the first.
    EXPECT_TRUE(startsOnFrame(peer.audio(1)));
    EXPECT_TRUE(startsOnFrame(peer.audio(2)));
    EXPECT_EQ((std::vector<bool>{true, false, true}), air.told());

    const std::vector<std::string> expected = {"Disconnected", "Negotiating", "OK", "Disconnected", "Negotiating", "OK"};
    EXPECT_EQ(expected, s.steadyStatuses());
}

TEST_F(vantorStreamServer, aRefusedConnectionWaitsThirtySecondsAndTheStopFlagEndsTheWait)
{
    v1peer peer({"--refuse"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    EXPECT_TRUE(m_log.waitFor(" Error connecting to stream host [waiting 30s]", 20));
    EXPECT_TRUE(s.waitStatus("Error connecting to stream host", 5));
    sleepSeconds(2.0);
    EXPECT_EQ(1u, m_log.count(" Creating stream socket"));  // still waiting, no second attempt
    const double stopAt = steadySeconds();
    s.stop();
    EXPECT_LT(steadySeconds() - stopAt, 2.5);
}

TEST_F(vantorStreamServer, aHostNameThatDoesNotResolveWaitsThirtySeconds)
{
    encoderOutputBuffer ring(262144);
    runningStream s("no-such-host.invalid", 8000, "pw", ring);
    EXPECT_TRUE(m_log.waitFor(" Error resolving stream host [waiting 30s]", 30));
    EXPECT_TRUE(s.waitStatus("Error resolving stream host", 5));
    const std::vector<std::string> lines = streamLines(m_log, s.stream());
    EXPECT_TRUE(has(lines, "I  Resolving stream host"));
    EXPECT_TRUE(waitFor([] { return g_broadcastStallManager->stalledCount() == 1; }, 3));  // stalled while it waits
}

TEST_F(vantorStreamServer, aConnectThatNeverCompletesIsGivenUpAfterItsLimit)
{
    // A listener whose queue is full: the kernel drops further connection requests.
    int port = 0;
    const int l = socketTest::bindLoopback(port);
    ASSERT_GE(l, 0);
    ASSERT_EQ(0, listen(l, 0));
    sockaddr_in a = socketTest::loopback(port);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    encoderOutputBuffer ring(262144);
    const double start = steadySeconds();
    runningStream s("127.0.0.1", port - 1, "pw", ring);
    EXPECT_TRUE(waitFor([&] { return s.stream().status() == "Connecting"; }, 5));
    sleepSeconds(2.0);
    EXPECT_EQ("Connecting", s.stream().status());
    EXPECT_TRUE(m_log.waitFor(" Error connecting to stream host [waiting 30s]", 30));
    const double took = steadySeconds() - start;
    EXPECT_GE(took, vantorProtocol::kConnectTimeLimitSeconds - 1.0);
    EXPECT_LE(took, vantorProtocol::kConnectTimeLimitSeconds + 5.0);
    s.stop();
    close(filler);
    close(l);
}

TEST_F(vantorStreamServer, aServerThatNeverRepliesIsLeftAfterThirtySeconds)
{
    v1peer peer({"--password", "pw", "--reply-delay", "45"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    ASSERT_TRUE(waitFor([&] { return peer.sourceConnections() == 1; }, 20));
    const double connected = v1peer::eventTime(peer.eventsOf("source-connect")[0]);
    EXPECT_TRUE(s.waitStatus("Negotiating", 5));
    EXPECT_TRUE(m_log.waitFor(" No reply from stream host within 30s", 40));
    const double gaveUp = wallSeconds();
    EXPECT_GE(gaveUp - connected, 29.0);
    EXPECT_LE(gaveUp - connected, 34.0);
    EXPECT_TRUE(m_log.waitFor(" Disconnecting from stream host [waiting 10s]", 5));
    EXPECT_TRUE(s.waitStatus("Disconnected", 5));
}

TEST_F(vantorStreamServer, aServerThatStopsReadingIsDroppedWithinTheLimit)
{
    v1peer peer({"--password", "pw", "--recv-buffer", "4096"});
    encoderOutputBuffer ring(262144);
    ringFeeder feeder(ring, mp3(), kBitRate / 8.0);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    ASSERT_TRUE(waitFor([&] { return peer.audioBytes(1) > 20000; }, 20));
    peer.command("stall");
    const double stalled = steadySeconds();
    EXPECT_TRUE(m_log.waitFor(" Stream host stopped reading for ", 30));
    const double dropped = steadySeconds() - stalled;
    RecordProperty("droppedAfterSeconds", std::to_string(dropped));
    EXPECT_TRUE(m_log.waitFor(" Disconnecting from stream host [waiting 10s]", 5));
    // The socket buffers take a few seconds of audio first; then at most the 5 s limit.
    EXPECT_LT(dropped, 20.0);
    // The ring never filled up behind the stalled server.
    EXPECT_LT(ring.fill(), ring.size());
    peer.command("resume");
    EXPECT_TRUE(waitFor([&] { return peer.eventsOf("headers-done").size() >= 2; }, 30));
}

TEST_F(vantorStreamServer, aServerThatPausesForLessThanTwoSecondsLosesNothing)
{
    v1peer peer({"--password", "pw", "--recv-buffer", "4096"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("headers-done").empty(); }, 20));
    // From the login on, so that every byte written belongs to this connection.
    ringFeeder feeder(ring, mp3(), kBitRate / 8.0);
    ASSERT_TRUE(waitFor([&] { return peer.audioBytes(1) > 20000; }, 20));
    peer.command("stall");
    sleepSeconds(1.8);
    peer.command("resume");
    sleepSeconds(8.0);
    feeder.stop();
    // Caught up, on the same connection, with every byte in order.
    EXPECT_TRUE(waitFor([&] { return peer.audioBytes(1) == feeder.written(); }, 10))
        << peer.audioBytes(1) << " of " << feeder.written();
    EXPECT_EQ(1u, peer.sourceConnections());
    EXPECT_FALSE(m_log.contains('W', " Disconnecting from stream host"));
    EXPECT_TRUE(isLoopOf(peer.audio(1), mp3(), feeder.written()));
}

TEST_F(vantorStreamServer, aFailureInsideOneStreamIsLoggedAndTheStreamConnectsAgain)
{
    // A header block longer than the 4,096-byte message buffer.
    loadOptions("streamtitle=" + std::string(5000, 't'));
    v1peer peer({"--password", "pw"});
    encoderOutputBuffer ring(262144);
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    EXPECT_TRUE(m_log.waitFor(" writeTHROW overflow error.", 20));
    EXPECT_TRUE(m_log.contains('E', s.stream().logPrefix() + " writeTHROW overflow error."));
    EXPECT_FALSE(stopFlag());  // the program goes on
    ASSERT_TRUE(waitFor([&] { return peer.sourceConnections() >= 2; }, 20));
    const std::vector<std::string> connects = peer.eventsOf("source-connect");
    EXPECT_GE(v1peer::eventTime(connects[1]) - v1peer::eventTime(connects[0]), 9.0);
    EXPECT_TRUE(peer.headers(1).empty());
}

TEST_F(vantorStreamServer, aClockThatGoesBackRestartsThePacing)
{
    v1peer peer({"--password", "pw"});
    encoderOutputBuffer ring(262144);
    ringFeeder feeder(ring, mp3(), 0);
    g_timeMultiplier = 2;  // the pacing starts on a doubled clock ...
    runningStream s("127.0.0.1", peer.port(), "pw", ring);
    const bool streaming = waitFor([&] { return peer.audioBytes(1) > 16000; }, 20);
    g_timeMultiplier = 1;  // ... which then falls back to the wall clock
    ASSERT_TRUE(streaming);
    EXPECT_TRUE(m_log.waitFor(" error: Timer skew negative!", 10));
    const std::size_t before = peer.audioBytes(1);
    EXPECT_TRUE(waitFor([&] { return peer.audioBytes(1) > before + 16000; }, 10));  // and streaming goes on
    EXPECT_EQ(1u, peer.sourceConnections());
}
