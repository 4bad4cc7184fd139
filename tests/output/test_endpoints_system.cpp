// Whole endpoints through the source-and-endpoint manager: real MP3 encoder
// threads fed in real time through the distribution buffer, their streams and
// title senders against stand-in servers. One server that stops reading or
// goes away must not hold up the other, and with every server gone the audio
// still goes on at real time. An encoder that fails ends only its own endpoint.

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/decodedDataBuffer.h"
#include "common/failingEncoder.h"
#include "audio/trackInfo.h"
#include "metadata/metadata.h"
#include "output/sourceAndEndpointManager.h"
#include "output/vantorStream.h"
#include "common/logCapture.h"
#include "hlx2peer.h"
#include "platform/encodedAudio.h"
#include "v1peer.h"

using namespace outtest;
using uniString::utf8;

namespace {

// Delivers a tone to the distribution buffer in real time, a tenth of a
// second per block, waiting for every encoder like the decode thread.
class pcmFeeder {
public:
    pcmFeeder() : m_thread([this] { run(); }) {}
    ~pcmFeeder() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double seconds() const { return m_blocks.load() / 10.0; }

private:
    void run()
    {
        std::vector<std::int16_t> block(4410 * 2);
        const double start = steadySeconds();
        std::uint64_t frame = 0;
        while (!m_stop && !stopFlag()) {
            for (std::size_t i = 0; i < 4410; ++i, ++frame)
                block[2 * i] = block[2 * i + 1] =
                    static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * frame / 44100.0));
            g_decodedDataBuffer->setDecodedData(44100, 2, block.data(), static_cast<std::uint32_t>(block.size() * 2));
            g_decodedDataBuffer->waitDrained();
            ++m_blocks;
            const double due = start + m_blocks.load() / 10.0;
            while (!m_stop && !stopFlag() && steadySeconds() < due) sleepSeconds(0.005);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_blocks{0};
    std::thread m_thread;
};

std::string endpointOptions(int n, int port)
{
    const std::string i = std::to_string(n);
    return "password_" + i + "=pw\noutprotocol_" + i + "=1\nencoder_" + i + "=mp3\nbitrate_" + i +
           "=128000\nsamplerate_" + i + "=44100\nchannels_" + i + "=2\nserverip_" + i + "=127.0.0.1\nserverport_" + i +
           "=" + std::to_string(port) + "\n";
}

// A version-2 (2.1) endpoint for hlx2peer(version2PeerOptions()).
std::string version2Options(int n, int port)
{
    const std::string i = std::to_string(n);
    return "outprotocol_" + i + "=3\nencoder_" + i + "=mp3\nbitrate_" + i + "=128000\nsamplerate_" + i +
           "=44100\nchannels_" + i + "=2\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" + std::to_string(port) +
           "\nhlxstreamid_" + i + "=7\nhlxuserid_" + i + "=dj\nhlxauth_" + i + "=s3cret\npassword_" + i + "=pw\n";
}

std::vector<std::string> version2PeerOptions()
{
    return {"--user", "dj", "--auth", "s3cret", "--stream-id", "7", "--key", "k3y"};
}

trackInfo bandTune(const std::string& tune)
{
    trackInfo info;
    info.m_title = utf8("/music/" + tune + ".mp3");
    info.m_metadata.set("TPE1", new plainTextValue({utf8("Band")}));
    info.m_metadata.set("TIT2", new plainTextValue({utf8(tune)}));
    return info;
}

class endpoints : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        g_decodedDataBuffer = new decodedDataBuffer;
        g_decodedDataBuffer->setCrossfadeEnabled(true);
    }
    void TearDown() override
    {
        setStopFlag(true);
        m_feeder.reset();
        g_sourceAndEndpointManager.stop();
        delete g_decodedDataBuffer;
        g_decodedDataBuffer = nullptr;
        stallManagerFixture::TearDown();
    }
    void start(const std::string& options)
    {
        loadOptions(options);
        g_sourceAndEndpointManager.start();
        m_feeder.reset(new pcmFeeder);
    }

    // Audio the peer's first connection received in [from, from + span) and
    // the longest time without any audio in it.
    static void measure(const v1peer& peer, double from, double span, std::size_t& bytes, double& longestGap)
    {
        bytes = 0;
        double last = from;
        longestGap = 0;
        for (const arrival& a : peer.arrivals(1)) {
            if (a.time < from || a.time >= from + span) continue;
            bytes += a.bytes;
            longestGap = std::max(longestGap, a.time - last);
            last = a.time;
        }
        longestGap = std::max(longestGap, from + span - last);
    }

    // The healthy endpoint keeps its rate (16,000 bytes a second within 15 %)
    // with no gap of more than three seconds, over span seconds from now.
    void expectSteadyStream(const v1peer& peer, double span)
    {
        const double from = wallSeconds();
        const double fed = m_feeder->seconds();
        sleepSeconds(span + 1.0);
        std::size_t bytes = 0;
        double gap = 0;
        measure(peer, from, span, bytes, gap);
        EXPECT_GT(bytes, static_cast<std::size_t>(16000 * span * 0.85));
        EXPECT_LT(bytes, static_cast<std::size_t>(16000 * span * 1.15));
        EXPECT_LT(gap, 3.0);
        EXPECT_GT(m_feeder->seconds() - fed, span * 0.85);  // the playlist never waited
    }

    testLog::capture m_log;
    std::unique_ptr<pcmFeeder> m_feeder;
};

} // namespace

// libavcodec's AAC encoder gives a few per cent more than its setting: a pace
// by the bit rate would leave that surplus in the ring, a second more every
// half minute, until the full ring cut frames. Paced by the frames' own
// playing time, the server gets the audio as it is made, every byte of it.
TEST_F(endpoints, anAacEndpointIsPacedByItsFramesAndTheServerGetsEveryByte)
{
    v1peer a({"--password", "pw"});
    std::string options = endpointOptions(1, a.port());
    options.replace(options.find("encoder_1=mp3"), 13, "encoder_1=aacp");
    options.replace(options.find("bitrate_1=128000"), 16, "bitrate_1=96000");
    start(options);
    ASSERT_TRUE(waitFor([&] { return a.audioBytes(1) > 0; }, 30));
    // The login emptied the ring: the server's stream starts with the audio fed now.
    const double fedAtLogin = m_feeder->seconds();
    const double frameSeconds = 1024.0 / 44100.0;
    std::vector<std::uint8_t> stream;
    std::vector<encodedAudio::frameInfo> frames;
    for (int checkpoint = 1; checkpoint <= 4; ++checkpoint) {
        sleepSeconds(30.0);
        const double fed = m_feeder->seconds() - fedAtLogin;
        const std::string audio = a.audio(1);
        stream.assign(audio.begin(), audio.end());
        frames.clear();
        encodedAudio::walkAdtsFrames(stream, frames);
        // Every frame whole and in order up to the one still arriving. The
        // snapshot may end inside that frame's header, before the walker can
        // read its length: then the bytes after the last whole frame must be
        // the start of a header.
        ASSERT_FALSE(frames.empty());
        const std::size_t walked = frames.back().offset + frames.back().length;
        if (walked < stream.size()) {
            const std::size_t tail = stream.size() - walked;
            ASSERT_LT(tail, 7u) << "a frame cut at " << frames.back().offset;
            EXPECT_EQ(0xFF, stream[walked]) << "no header after the frame at " << frames.back().offset;
            if (tail > 1) {
                EXPECT_EQ(0xF0, stream[walked + 1] & 0xF6) << "no header after the frame at " << frames.back().offset;
            }
        }
        const double received = static_cast<double>(frames.size()) * frameSeconds;
        EXPECT_LT(fed - received, 1.0) << "after " << 30 * checkpoint << " s";
        EXPECT_GT(fed - received, -0.5) << "after " << 30 * checkpoint << " s";
    }
    EXPECT_EQ(1u, a.sourceConnections());

    // The whole frames decode again without a single error.
    encodedAudio::tempDir dir;
    const std::string path = dir.path() + "/received.aac";
    stream.resize(frames.back().offset);
    encodedAudio::writeFile(path, stream);
    EXPECT_EQ("", encodedAudio::run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"));
    EXPECT_EQ("aac", encodedAudio::probe(path).codec);
}

TEST_F(endpoints, aServerThatStopsReadingDoesNotHoldUpTheOther)
{
    v1peer a({"--password", "pw"});
    v1peer b({"--password", "pw", "--recv-buffer", "4096"});
    start(endpointOptions(1, a.port()) + endpointOptions(2, b.port()));
    ASSERT_TRUE(waitFor([&] { return a.audioBytes(1) > 32000 && b.audioBytes(1) > 32000; }, 30));

    b.command("stall");
    // Long enough for b's ring to have filled twice over had it not been emptied.
    expectSteadyStream(a, 40.0);
    // The stalled server was dropped and its ring emptied meanwhile.
    EXPECT_TRUE(m_log.contains('W', " Stream host stopped reading for "));
    EXPECT_EQ(1u, a.sourceConnections());
}

TEST_F(endpoints, aServerThatIsGoneDoesNotHoldUpTheOther)
{
    v1peer a({"--password", "pw"});
    auto b = std::make_unique<v1peer>(std::vector<std::string>{"--password", "pw"});
    start(endpointOptions(1, a.port()) + endpointOptions(2, b->port()));
    ASSERT_TRUE(waitFor([&] { return a.audioBytes(1) > 32000 && b->audioBytes(1) > 32000; }, 30));

    b->killNow();
    expectSteadyStream(a, 25.0);
    EXPECT_TRUE(m_log.contains('W', " Disconnecting from stream host [waiting 10s]"));
    EXPECT_TRUE(m_log.contains('W', " Error connecting to stream host [waiting 30s]"));
    EXPECT_EQ("OK", g_sourceAndEndpointManager.getBroadcaster(0).status());
    EXPECT_EQ("Error connecting to stream host", g_sourceAndEndpointManager.getBroadcaster(1).status());
}

TEST_F(endpoints, theRoadRunsOnAtRealTimeWhenEveryServerIsGone)
{
    auto a = std::make_unique<v1peer>(std::vector<std::string>{"--password", "pw"});
    auto b = std::make_unique<v1peer>(std::vector<std::string>{"--password", "pw"});
    start(endpointOptions(1, a->port()) + endpointOptions(2, b->port()));
    ASSERT_TRUE(waitFor([&] { return a->audioBytes(1) > 16000 && b->audioBytes(1) > 16000; }, 30));

    a->killNow();
    b->killNow();
    // The encoders' rings would fill within 16 s of audio; they lose their
    // oldest bytes instead and nothing holds up the feeder.
    const double before = m_feeder->seconds(), since = steadySeconds();
    sleepSeconds(22.0);
    EXPECT_GT(m_feeder->seconds() - before, (steadySeconds() - since) * 0.9);
    EXPECT_EQ(2, g_broadcastStallManager->stalledCount());
}

TEST_F(endpoints, titlesGoOutAtTheirTimeAndAgainAfterTheStreamReconnects)
{
    v1peer a({"--password", "pw", "--close-after", "96000"});
    start(endpointOptions(1, a.port()));
    ASSERT_TRUE(waitFor([&] { return a.audioBytes(1) > 16000; }, 30));

    trackInfo info;
    info.m_title = utf8("/music/a.mp3");
    info.m_metadata.set("TPE1", new plainTextValue({utf8("Band")}));
    info.m_metadata.set("TIT2", new plainTextValue({utf8("Tune")}));
    const time_t now = time(nullptr);
    g_sourceAndEndpointManager.putMetadata(info, activeSource::playlist(), true);
    ASSERT_TRUE(waitFor([&] { return a.titles().size() == 1; }, 20));
    EXPECT_EQ("Band - Tune", a.titles()[0].song);
    // Little audio waits in the ring: 28,000 bytes for the server, plus the cross-fade: 2 or 3 s.
    EXPECT_GE(a.titles()[0].time, static_cast<double>(now + 2) - 0.5);
    EXPECT_LE(a.titles()[0].time, static_cast<double>(now + 4) + 1.5);

    // The server closes: the stream reconnects and the title goes out again.
    ASSERT_TRUE(waitFor([&] { return !a.eventsOf("source-closed").empty(); }, 30));
    a.command("close-after 0");
    ASSERT_TRUE(waitFor([&] { return a.titles().size() == 2; }, 30));
    EXPECT_EQ("Band - Tune", a.titles()[1].song);
    EXPECT_TRUE(waitFor([&] { return a.eventsOf("headers-done").size() == 2; }, 30));
}

TEST_F(endpoints, aVersion2EndpointGetsItsTitleAgainAfterItReconnectsAndTheOtherDoesNot)
{
    hlx2peer a(version2PeerOptions());
    v1peer b({"--password", "pw"});
    start(version2Options(1, a.port()) + endpointOptions(2, b.port()));
    ASSERT_TRUE(waitFor([&] { return a.audio(1).size() > 16000 && b.audioBytes(1) > 16000; }, 30));

    g_sourceAndEndpointManager.putMetadata(bandTune("Tune"), activeSource::playlist(), true);
    ASSERT_TRUE(waitFor([&] { return a.documents().size() == 1 && b.titles().size() == 1; }, 20));
    EXPECT_NE(std::string::npos, a.documents()[0].text.find("Tune"));

    // The version-2 server loses its source: after the wait and the new login its endpoint
    // alone gets the title again, timed from the live audio, as nothing newer waits.
    a.command("close");
    ASSERT_TRUE(waitFor([&] { return a.connections() == 2; }, 45));
    ASSERT_TRUE(waitFor([&] { return a.documents().size() == 2; }, 20));
    const hlxDocument again = a.documents()[1];
    EXPECT_EQ(2, again.connection);
    EXPECT_EQ(a.documents()[0].text, again.text);
    EXPECT_LT(again.time - hlx2peer::eventTime(a.eventsOf("connect")[1]), 5.0);
    sleepSeconds(1.0);
    EXPECT_EQ(2u, a.documents().size());
    EXPECT_EQ(1u, b.titles().size());
    EXPECT_EQ(1u, b.sourceConnections());
}

TEST_F(endpoints, aTitleThatArrivesWhileAVersion2ServerIsAwayGoesOutAloneAfterTheLogin)
{
    hlx2peer a(version2PeerOptions());
    start(version2Options(1, a.port()));
    ASSERT_TRUE(waitFor([&] { return a.audio(1).size() > 16000; }, 30));
    g_sourceAndEndpointManager.putMetadata(bandTune("Old"), activeSource::playlist(), true);
    ASSERT_TRUE(waitFor([&] { return a.documents().size() == 1; }, 20));

    a.command("close");
    baseBroadcaster& broadcaster = g_sourceAndEndpointManager.getBroadcaster(0);
    ASSERT_TRUE(waitFor([&] { return broadcaster.status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    g_sourceAndEndpointManager.putMetadata(bandTune("New"), activeSource::playlist(), true);
    ASSERT_TRUE(waitFor([&] { return a.connections() == 2; }, 45));
    ASSERT_TRUE(waitFor([&] { return a.documents().size() == 2; }, 20));
    // The waiting title keeps its place: neither the old one nor a second copy of the new.
    sleepSeconds(3.0);
    const std::vector<hlxDocument> docs = a.documents();
    ASSERT_EQ(2u, docs.size());
    EXPECT_EQ(2, docs[1].connection);
    EXPECT_NE(std::string::npos, docs[1].text.find("New"));
}

// While the server is away for 30 s the ring fills up and the tracks go on:
// two end and a third plays when the stream logs in again. Their titles were
// timed against the ring that the login empties; the listeners join the live
// audio, so only the playing track's title goes out, with the first audio.
TEST_F(endpoints, afterAVersion2OutageOnlyThePlayingTitleGoesOutWithTheLiveAudio)
{
    hlx2peer a(version2PeerOptions());
    start(version2Options(1, a.port()));
    ASSERT_TRUE(waitFor([&] { return a.audio(1).size() > 16000; }, 30));
    a.command("close");
    baseBroadcaster& broadcaster = g_sourceAndEndpointManager.getBroadcaster(0);
    ASSERT_TRUE(waitFor([&] { return broadcaster.status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    for (const char* tune : {"Ended1", "Ended2", "Playing"}) {
        sleepSeconds(6.0);
        g_sourceAndEndpointManager.putMetadata(bandTune(tune), activeSource::playlist(), true);
    }
    ASSERT_TRUE(waitFor([&] { return a.connections() == 2; }, 45));
    ASSERT_TRUE(waitFor([&] { return !a.arrivals(2).empty(); }, 20));
    ASSERT_TRUE(waitFor([&] { return !a.documents().empty(); }, 5));
    sleepSeconds(8.0);
    const std::vector<hlxDocument> docs = a.documents();
    ASSERT_EQ(1u, docs.size());
    EXPECT_EQ(2, docs[0].connection);
    EXPECT_NE(std::string::npos, docs[0].text.find("Playing")) << docs[0].text;
    EXPECT_LT(std::fabs(docs[0].time - a.arrivals(2).front().time), 1.0)
        << "title at " << std::fixed << docs[0].time << ", first audio at " << a.arrivals(2).front().time << ", connected at "
        << hlx2peer::eventTime(a.eventsOf("connect")[1]);
}

TEST_F(endpoints, anEncoderThatFailsEndsOnlyItsOwnEndpoint)
{
    v1peer a({"--password", "pw"});
    v1peer b({"--password", "pw"});
    // Endpoint b's MP3 encode step fails after 300 good steps (about 8 s of audio).
    struct endpoint {
        std::unique_ptr<abstractEncoder> encoder;
        std::unique_ptr<Tthread<vantorStream>> stream;
    };
    endpoint good, bad;
    auto* failing = new specific_encoder<enctest::failingStep<mp3enc>>(300u, true, 44100, 2, 128000, 0, 0, "b");
    const std::string failingName = failing->name();
    bad.encoder.reset(failing);
    endpointConfig record;
    record.name = "a";
    record.encoder = "mp3";
    record.bitrate = 128000;
    good.encoder.reset(createEncoderThread(record));
    for (auto* e : {&good, &bad}) {
        const int port = e == &good ? a.port() : b.port();
        e->encoder->start();
        e->stream.reset(new Tthread<vantorStream>("127.0.0.1", static_cast<unsigned>(port), "pw", 128000, "mp3",
                                                  e->encoder->outputBuffer()));
        e->stream->start();
    }
    // Streams and encoders go before the distribution buffer, also when a check gives up early.
    struct cleanup {
        std::unique_ptr<pcmFeeder>& feeder;
        endpoint& one;
        endpoint& two;
        ~cleanup()
        {
            setStopFlag(true);
            feeder.reset();
            for (endpoint* e : {&one, &two}) e->stream->join();
            for (endpoint* e : {&one, &two}) e->encoder->join();
            for (endpoint* e : {&one, &two}) e->stream.reset();
            for (endpoint* e : {&one, &two}) e->encoder.reset();
        }
    } last{m_feeder, good, bad};
    m_feeder.reset(new pcmFeeder);

    ASSERT_TRUE(waitFor([&] { return a.audioBytes(1) > 32000 && b.audioBytes(1) > 32000; }, 30));
    ASSERT_TRUE(m_log.waitFor(failingName + " operator() Encoding failed (endpoint b)", 60));
    EXPECT_TRUE(m_log.waitFor(failingName + " Exiting encoder thread", 10));
    EXPECT_FALSE(stopFlag());

    // The other endpoint and the playlist run on at their pace.
    expectSteadyStream(a, 15.0);
    EXPECT_FALSE(stopFlag());
    EXPECT_EQ(1u, m_log.count("Encoding failed"));
    EXPECT_EQ(1u, a.sourceConnections());
}

TEST_F(endpoints, anEndpointWithABadSettingIsRefusedAndTheOthersRun)
{
    static const struct {
        const char* setting; // replaces endpoint 2's line of that option
        const char* error;
    } cases[] = {
        {"channels_2=9", "Endpoint 2 (endpoint2) refused: channels_2=9, an encoder takes 1 or 2 channels"},
        {"bitrate_2=-1", "Endpoint 2 (endpoint2) refused: bitrate_2=-1, below 8000 bit/s"},
        {"encoder_2=vorbis", "Endpoint 2 (endpoint2) refused: encoder_2=vorbis, not an encoder (mp3, mpeg or aacp)"},
        {"samplerate_2=0", "Endpoint 2 (endpoint2) refused: samplerate_2=0, not a sample rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        setStopFlag(false);
        m_log.clear();
        v1peer a({"--password", "pw"}), b({"--password", "pw"}), d({"--password", "pw"});
        std::string second = endpointOptions(2, b.port());
        const std::string option = std::string(c.setting).substr(0, std::string(c.setting).find('=') + 1);
        const std::size_t at = second.find(option);
        if (at == std::string::npos)
            second += std::string(c.setting) + "\n";
        else
            second.replace(at, second.find('\n', at) - at, c.setting);
        start(endpointOptions(1, a.port()) + second + endpointOptions(3, d.port()));

        EXPECT_EQ(2u, g_sourceAndEndpointManager.broadcasterCount());
        EXPECT_TRUE(waitFor([&] { return a.audioBytes(1) > 32000 && d.audioBytes(1) > 32000; }, 30));
        EXPECT_FALSE(stopFlag());
        EXPECT_EQ(std::vector<std::string>{std::string("E [SOURCEANDENDPOINTMANAGER] ") + c.error},
                  m_log.linesStartingWith("[SOURCEANDENDPOINTMANAGER] Endpoint"));
        EXPECT_EQ(0u, b.sourceConnections());

        setStopFlag(true);
        m_feeder.reset();
        g_sourceAndEndpointManager.stop();
    }
}
