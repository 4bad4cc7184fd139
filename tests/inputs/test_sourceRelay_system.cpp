// The source relay against tests/peer/relayserver.py: the request it sends,
// the stream it relays, and every way a connection ends, is redirected or is
// replaced by a more important one.

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "../common/logCapture.h"
#include "../common/tempDir.h"
#include "config/config.h"
#include "inputs/relayUrl.h"
#include "inputs/sourceRelay.h"
#include "relayPeer.h"
#include "relayTestSupport.h"

using namespace relaytest;

namespace {

// A relay on a kept output with the decoder ready, stopped at the end.
class relayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_relay.start(m_out);
        m_relay.setDecoderReady();
    }
    void TearDown() override { m_relay.stop(); }

    bool active() { return eventually([&] { return m_relay.isActive(); }); }
    bool inactive(double seconds = 30.0) { return eventually([&] { return !m_relay.isActive(); }, seconds); }

    testLog::capture m_log;
    keptOutput m_out;
    sourceRelay m_relay;
};

const char* const kStream = R"json({
  "/v1": {"status": "ICY 200 OK",
          "headers": [["Content-Type", "audio/mpeg"], ["icy-metaint", "16"], ["icy-br", "128"]],
          "body": {"pattern": "0123456789", "bytes": 64, "metaint": 16,
                   "titles": ["AB", "Rock 'n' Roll"], "then": "hold"}},
  "/short": {"status": "HTTP/1.0 200 OK", "headers": [["content-type", "audio/mpeg"]],
             "body": {"pattern": "xy", "bytes": 100}},
  "/stall": {"status": "HTTP/1.0 200 OK", "headers": [["content-type", "audio/mpeg"]],
             "body": {"pattern": "xy", "bytes": 100, "then": "hold"}},
  "/r1": {"status": "HTTP/1.0 302 Found", "headers": [["Location", "http://127.0.0.1:{port}/v1"]]},
  "/loop": {"status": "HTTP/1.1 301 Moved", "headers": [["Location", "http://127.0.0.1:{port}/loop"]]},
  "/noloc": {"status": "HTTP/1.0 302 Found", "headers": [["location-less", "x"]]},
  "/text": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "text"]], "body": {"bytes": 10}},
  "/none": {"status": "HTTP/1.0 200 OK", "headers": [["Server", "x"]], "body": {"bytes": 10}},
  "/bad": {"raw": "SOURCE 200 OK\r\n\r\n"},
  "/long": {"raw": "HTTP/1.0 200 OK\r\nX-Filler: %FILL%"},
  "/low": {"status": "HTTP/1.0 200 OK", "headers": [["content-type", "audio/mpeg"]],
           "body": {"pattern": "L", "rate": 20000}},
  "/v2": {"status": "HTTP/1.0 200 OK",
          "headers": [["Content-Type", "misc/helixon(audio/mpeg)"], ["helixon-max-msg", "16377"],
                      ["helixon-bitrate", "96"], ["helixon-avg-bitrate", "128"]],
          "body": {"frames": [{"raw_hex": "0102"}, {"type": 14594, "hex": "000700020002%B%"},
                              {"type": 14594, "hex": "000700020001%A%"}],
                   "audio_frames": {"count": 3, "type": 28672, "size": 1000}, "pattern": "v2", "then": "hold"}},
  "/high": {"status": "HTTP/1.0 200 OK", "headers": [["content-type", "audio/mpeg"], ["icy-br", "64"]],
            "body": {"pattern": "H", "rate": 20000}},
  "/ogg": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "audio/ogg"]], "body": {"bytes": 10}},
  "/appogg": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "application/ogg"]], "body": {"bytes": 10}},
  "/aac": {"status": "ICY 200 OK", "headers": [["content-type", "audio/aac"]], "body": {"bytes": 10}},
  "/html": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "text/html"]], "body": {"bytes": 10}},
  "/v2aac": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "misc/helixon(audio/aacp)"]],
             "body": {"bytes": 10}},
  "/titleflood": {"status": "ICY 200 OK", "headers": [["Content-Type", "audio/mpeg"], ["icy-metaint", "1"]],
                  "body": {"pattern": "t", "metaint": 1, "titles": ["A", "B"]}},
  "/junk": {"status": "HTTP/1.0 200 OK", "headers": [["Content-Type", "misc/helixon(audio/mpeg)"]],
            "body": {"frames": [{"raw_hex": "%JUNK%"}, {"type": 4100, "text": "x"}],
                     "audio_frames": {"count": 3, "type": 28672, "size": 1000}, "pattern": "j", "then": "hold"}}
})json";

const std::size_t kJunkBytes = 100000;

std::string streamRoutes() {
    std::string json = kStream;
    json.replace(json.find("%FILL%"), 6, std::string(10300, 'f'));
    json.replace(json.find("%B%"), 3, "3c2f6d3e");      // "</m>"
    json.replace(json.find("%A%"), 3, "3c6d3e780000");  // "<m>x" and two NULs
    json.replace(json.find("%JUNK%"), 6, std::string(2 * kJunkBytes, '1'));
    return json;
}

} // namespace

TEST_F(relayTest, sendsTheExactRequestAndRelaysAudioWithoutItsTitles) {
    relayPeer peer(streamRoutes());
    const std::string url = peer.url("/v1");
    m_relay.addRelayEvent(url, 3);
    ASSERT_TRUE(active());
    ASSERT_TRUE(eventually([&] { return m_out.m_ring.fill() >= 64; }));
    EXPECT_EQ(peer.request(1), "GET /v1 HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Helixon/2.1 vt_coder/" +
                                   getVersionString() +
                                   "\r\nAccept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(m_out.drain(), "0123456789012345678901234567890123456789012345678901234567890123");
    ASSERT_TRUE(eventually([&] { return m_out.titles().size() >= 4; }));
    EXPECT_EQ(m_out.titleTexts(), (std::vector<std::string>{"AB", "Rock%20%60n%60%20Roll", "AB",
                                                              "Rock%20%60n%60%20Roll"}));
    EXPECT_TRUE(m_log.contains("I [SOURCERELAY] Relaying metadata (AB)"));
    // The server's head reaches the log escaped, as one line.
    EXPECT_TRUE(m_log.contains("I [SOURCERELAY] ICY 200 OK\\x0D\\x0AContent-Type: audio/mpeg\\x0D\\x0Aicy-metaint: 16"
                               "\\x0D\\x0Aicy-br: 128\\x0D\\x0A\\x0D\\x0A"));
    std::string type, status;
    int bitrate = 0;
    EXPECT_TRUE(m_relay.getStatus(type, bitrate, status));
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(bitrate, 128);
    EXPECT_EQ(status, "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1 (3)");
    // Taken out of the list: the stream ends and the relay gives the air back.
    m_relay.removeRelayEvent(url, 3);
    ASSERT_TRUE(inactive());
    const std::string aborted =
        "[SOURCERELAY] Connection aborted for http://127.0.0.1:" + std::to_string(peer.port()) + "/v1 (3)";
    EXPECT_TRUE(m_log.waitFor(aborted));
    // The end the station asked for is no error.
    EXPECT_TRUE(m_log.contains('I', aborted));
    EXPECT_FALSE(m_log.contains('E', aborted));
    EXPECT_TRUE(eventually([&] { return m_out.m_forgets.load() == 1; }));
    // The last stream's status stays readable.
    EXPECT_FALSE(m_relay.getStatus(type, bitrate, status));
    EXPECT_EQ(type, "mpeg");
}

TEST_F(relayTest, aClosedStreamGivesTheAirBackAndIsRetried) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/short"), 1);
    ASSERT_TRUE(m_log.waitFor("[SOURCERELAY] Connection closed by peer"));
    ASSERT_TRUE(eventually([&] { return peer.requestCount() >= 2; }));
    EXPECT_EQ(m_log.count("[SOURCERELAY] Thread starting"), 1u);
}

// A 128 kbit/s MP3 served at its own rate, with a header that says 320
// kbit/s, and the same file at a tenth of its rate.
std::string mp3Routes(const testFiles::tempDir& dir) {
    const std::string mp3 = dir.file("tone.mp3");
    const std::string cmd = "sox -q -n -r 44100 -c 2 -C 128 " + mp3 + " synth 20 sine 440 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    const std::string file = "\"audio_file\": \"" + mp3 + "\"";
    return "{\"/honest\": {\"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", \"audio/mpeg\"], "
           "[\"icy-br\", \"320\"]], \"body\": {" + file + ", \"rate\": 16000}},"
           " \"/trickle\": {\"status\": \"ICY 200 OK\", \"headers\": [[\"content-type\", \"audio/mpeg\"], "
           "[\"icy-br\", \"128\"]], \"body\": {" + file + ", \"rate\": 1600}}}";
}

TEST_F(relayTest, aSilentServerLosesTheAir) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/stall"), 1);
    ASSERT_TRUE(active());
    ASSERT_TRUE(m_log.waitFor("[SOURCERELAY] Timeout while waiting for data", 40));
    m_relay.removeRelayEvent(peer.url("/stall"), 1);
    ASSERT_TRUE(inactive());
}

// The rule counts the play time of the frames that really come, not the bit
// rate a header names: a trickle that keeps the socket busy is dropped, an
// honest stream with a wrong header keeps the air.
TEST_F(relayTest, aStreamIsTooSlowByItsFramesNotItsHeader) {
    testFiles::tempDir dir;
    relayPeer peer(mp3Routes(dir));
    m_relay.addRelayEvent(peer.url("/trickle"), 1);
    ASSERT_TRUE(active());
    ASSERT_TRUE(m_log.waitFor("[SOURCERELAY] Stream too slow from " + relayUrl(peer.url("/trickle"), 1).text(), 40));
    ASSERT_TRUE(inactive(5));
    m_relay.removeRelayEvent(peer.url("/trickle"), 1);

    m_relay.addRelayEvent(peer.url("/honest"), 1);
    ASSERT_TRUE(active());
    const int before = peer.requestCount();
    // Past the first 15-second window, with the ring drained as a decoder would.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(17);
    while (std::chrono::steady_clock::now() < end) {
        m_out.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(m_relay.isActive());
    EXPECT_EQ(before, peer.requestCount());
    EXPECT_EQ(m_log.count("Stream too slow from " + relayUrl(peer.url("/honest"), 1).text()), 0u);
}

TEST_F(relayTest, followsRedirectsButNotForEver) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/r1"), 2);
    ASSERT_TRUE(active());
    EXPECT_TRUE(m_log.contains("I [SOURCERELAY] Redirecting"));
    EXPECT_EQ(peer.request(2).substr(0, 19), "GET /v1 HTTP/1.0\r\nH");
    std::string type, url;
    int bitrate = 0;
    m_relay.getStatus(type, bitrate, url);
    EXPECT_EQ(url, relayUrl(peer.url("/r1"), 2).text());  // the list's URL, not the redirect's
    m_relay.removeRelayEvent(peer.url("/r1"), 2);
    ASSERT_TRUE(inactive());

    struct failure {
        const char* path;
        const char* text;
    };
    static const failure kFailures[] = {{"/loop", "Too many redirects for "}, {"/noloc", "Redirect without a location for "}};
    for (const failure& f : kFailures) {
        const int before = peer.requestCount();
        m_relay.addRelayEvent(peer.url(f.path), 1);
        ASSERT_TRUE(m_log.waitFor(std::string(f.text) + relayUrl(peer.url(f.path), 1).text())) << f.path;
        m_relay.removeRelayEvent(peer.url(f.path), 1);
        if (std::string(f.path) == "/loop") {
            EXPECT_GE(peer.requestCount() - before, 11);
        }
    }
    EXPECT_FALSE(m_relay.isActive());
}

TEST_F(relayTest, refusesWhatItCannotRelay) {
    relayPeer peer(streamRoutes());
    struct refusal {
        const char* path;
        std::string text;
    };
    const refusal kRefusals[] = {
        {"/text", "E [SOURCERELAY] Unknown protocol text"},
        {"/none", "E [SOURCERELAY] Unknown protocol "},
        {"/bad", "E [SOURCERELAY] SOURCE 200 OK\\x0D\\x0A\\x0D\\x0A"},
        {"/missing", "E [SOURCERELAY] HTTP/1.0 404 Not Found\\x0D\\x0A\\x0D\\x0A"},
        {"/long", "E [SOURCERELAY] Response end not found within first 10k of data"},
        // Streams the decode thread cannot decode would hold the air silent.
        {"/ogg", "E [SOURCERELAY] Cannot decode content type audio/ogg from "},
        {"/appogg", "E [SOURCERELAY] Cannot decode content type application/ogg from "},
        {"/aac", "E [SOURCERELAY] Cannot decode content type audio/aac from "},
        {"/html", "E [SOURCERELAY] Cannot decode content type text/html from "},
        {"/v2aac", "E [SOURCERELAY] Cannot decode content type misc/helixon(audio/aacp) from "},
    };
    for (const refusal& r : kRefusals) {
        const bool decoding = r.text.find("Cannot decode") != std::string::npos;
        const std::string text = decoding ? r.text + relayUrl(peer.url(r.path), 1).text() : r.text;
        const int before = peer.requestCount();
        m_relay.addRelayEvent(peer.url(r.path), 1);
        EXPECT_TRUE(eventually([&] { return m_log.contains(text); })) << r.path;
        // Retried as any failure, and never on the air.
        if (decoding) {
            EXPECT_TRUE(eventually([&] { return peer.requestCount() >= before + 2; })) << r.path;
        }
        EXPECT_FALSE(m_relay.isActive());
        m_relay.removeRelayEvent(peer.url(r.path), 1);
    }
    EXPECT_FALSE(m_relay.isActive());
    m_log.clear();
    m_relay.removeRelayEvent("nowhere", 4);
    EXPECT_TRUE(m_log.contains("W [SOURCERELAY] Could not disable relay event http://nowhere:8000/ (4)"));
}

// An upstream that answers 404 for the rest of its event is retried every second: its
// answer is one error line, the retries that fail the same way are counted into one more when
// the event ends; a relay that fails another way is news again.
TEST_F(relayTest, aRetryThatFailsTheSameWayAgainIsNotLoggedAgain) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/missing"), 1);
    // Five requests: the answer to the last may still be on its way when the event ends,
    // so at least three retries have failed the same way as the first.
    ASSERT_TRUE(eventually([&] { return peer.requestCount() >= 5; }));
    m_relay.removeRelayEvent(peer.url("/missing"), 1);
    const std::string attempts = "E [SOURCERELAY] The same failure again on ";
    ASSERT_TRUE(eventually([&] { return m_log.countStartingWith(attempts) == 1; }));
    EXPECT_EQ(1u, m_log.count("HTTP/1.0 404 Not Found\\x0D\\x0A\\x0D\\x0A"));  // the answer, once, as an error
    EXPECT_EQ(0u, m_log.countStartingWith("I [SOURCERELAY] HTTP/1.0 404"));
    const std::vector<std::string> summary = m_log.linesStartingWith("[SOURCERELAY] The same failure again on ");
    ASSERT_EQ(1u, summary.size());
    const std::size_t repeats = std::stoul(summary[0].substr(attempts.size()));
    EXPECT_GE(repeats, 3u);
    EXPECT_NE(std::string::npos, summary[0].find(" more attempts: HTTP/1.0 404 Not Found"));
    // The next event's failure is logged, whatever the last one was.
    m_log.clear();
    m_relay.addRelayEvent(peer.url("/missing"), 1);
    ASSERT_TRUE(m_log.waitFor("HTTP/1.0 404 Not Found"));
    m_relay.removeRelayEvent(peer.url("/missing"), 1);
}

TEST_F(relayTest, aMoreImportantRelayTakesOverAndHandsBack) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/low"), 1);
    ASSERT_TRUE(active());
    // Equal or lower priority changes nothing.
    m_relay.addRelayEvent(peer.url("/high"), 1);
    m_relay.addRelayEvent(peer.url("/high"), 0);
    std::string type, url;
    int bitrate = 0;
    EXPECT_FALSE(eventually([&] { return peer.requestCount() > 1; }, 1.5));
    m_relay.addRelayEvent(peer.url("/high"), 5);
    ASSERT_TRUE(m_log.waitFor("[SOURCERELAY] Connection aborted for " + relayUrl(peer.url("/low"), 1).text()));
    ASSERT_TRUE(eventually([&] { return m_relay.getStatus(type, bitrate, url) && bitrate == 64; }));
    EXPECT_EQ(url, relayUrl(peer.url("/high"), 5).text());
    m_relay.removeRelayEvent(peer.url("/high"), 5);
    ASSERT_TRUE(eventually([&] { return m_relay.getStatus(type, bitrate, url) && bitrate == 0; }));
    EXPECT_EQ(url, relayUrl(peer.url("/low"), 1).text());
}

TEST_F(relayTest, aUrlsPasswordGoesOnlyIntoTheRequest) {
    g_config.reset();
    g_config.setOptions({{"sourcerelaydebug", "1"}});
    relayPeer peer(streamRoutes());
    const std::string url = "http://dj:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/v1";
    m_relay.addRelayEvent(url, 1);
    ASSERT_TRUE(active());
    EXPECT_NE(peer.request(1).find("\r\nAuthorization: Basic ZGo6czNjcmV0\r\n"), std::string::npos);
    m_relay.removeRelayEvent(url, 1);
    ASSERT_TRUE(inactive());
    m_relay.removeRelayEvent(url, 1);
    EXPECT_EQ(m_log.count("s3cret"), 0u);
    EXPECT_EQ(m_log.count("ZGo6czNjcmV0"), 0u);
    EXPECT_GT(m_log.count("[SOURCERELAY] Connected to"), 0u);
    g_config.reset();
}

TEST_F(relayTest, relaysAVersion2StreamWithItsMetadata) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/v2"), 1);
    ASSERT_TRUE(active());
    ASSERT_TRUE(eventually([&] { return m_out.m_ring.fill() >= 3000; }));
    std::string expected;
    while (expected.size() < 3000) expected += "v2";
    EXPECT_EQ(m_out.drain(), expected);
    ASSERT_EQ(m_out.titles().size(), 1u);
    EXPECT_EQ(m_out.titles()[0].m_xml.toStdString(), "<m>x</m>");
    EXPECT_TRUE(m_out.titles()[0].xmlFrameIdFormFlag());
    // The second junk byte is counted, not logged, within the same second.
    EXPECT_EQ(m_log.count("[SOURCERELAY] Sync search"), 1u);
    std::string type, url;
    int bitrate = 0;
    EXPECT_TRUE(m_relay.getStatus(type, bitrate, url));
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(bitrate, 128);
}

// An upstream that sends a title after every audio byte, or a sea of junk
// before its frames, leaves about a line a second; the lines still account
// for every title and every junk byte.
TEST_F(relayTest, aFloodingUpstreamLeavesAFewLinesASecond) {
    relayPeer peer(streamRoutes());
    m_relay.addRelayEvent(peer.url("/titleflood"), 1);
    ASSERT_TRUE(active());
    ASSERT_TRUE(eventually([&] { return m_out.titles().size() >= 1000; }));
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood goes on for this long
    m_relay.removeRelayEvent(peer.url("/titleflood"), 1);
    ASSERT_TRUE(inactive());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The last line, with the count it held back, reaches the log through the logger's thread.
    std::pair<std::size_t, std::size_t> titles;
    EXPECT_TRUE(eventually([&] {
        titles = m_log.linesAndEvents("[SOURCERELAY] Relaying metadata (");
        return titles.second >= m_out.titles().size();
    }));
    EXPECT_LE(titles.first, static_cast<std::size_t>(seconds) + 3) << titles.first << " lines in " << seconds << " s";
    EXPECT_EQ(m_out.titles().size(), titles.second);

    m_relay.addRelayEvent(peer.url("/junk"), 1);
    ASSERT_TRUE(active());
    ASSERT_TRUE(eventually([&] { return m_out.m_ring.fill() >= 3000; }));
    m_relay.removeRelayEvent(peer.url("/junk"), 1);
    ASSERT_TRUE(inactive());
    // The frame of an unknown type after the junk shares the relay's limit,
    // and the count on the last line covers both kinds.
    std::pair<std::size_t, std::size_t> junk, unknown;
    EXPECT_TRUE(eventually([&] {
        junk = m_log.linesAndEvents("[SOURCERELAY] Sync search");
        unknown = m_log.linesAndEvents("[SOURCERELAY] Unsupported packet type 1004");
        return junk.second + unknown.second >= kJunkBytes + 1;
    }));
    EXPECT_LE(junk.first + unknown.first, 5u);
    EXPECT_EQ(kJunkBytes + 1, junk.second + unknown.second);
}
