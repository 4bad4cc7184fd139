// The version-2 broadcaster against the stand-in version-2 server: both
// login and negotiation sequences byte for byte, every refused or malformed
// answer with its disconnect reason, the wait before the next connection,
// audio frames at the bit rate and titles as metadata pieces at their time;
// servers that read too slowly or not at all, a short pause, and the fresh
// start from the live audio at each login.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "audio/trackInfo.h"
#include "common/logCapture.h"
#include "hlx2peer.h"
#include "metadata/metadata.h"
#include "output/helixonFrame.h"
#include "output/hlx2Broadcaster.h"
#include "output/vantorMetadata.h"
#include "support/stringUtils.h"

using namespace outtest;

namespace {

const int kBitRate = 128000;

struct settings {
    bool protocol21 = true;
    std::string encoder = "mp3";
    std::string user = "dj";
    std::string auth = "s3cret";
    int streamId = 7;
    bool songForm = false;
    bool frameIdForm = true;
};

// A broadcaster thread for the test; stopped and joined when it goes. A ring
// feeder is declared after it, so that the feeder has stopped writing before
// the broadcaster (whose wake-up the ring calls) goes.
class running {
public:
    running(int port, encoderOutputBuffer& ring, const settings& s = settings())
        : m_b(new Tthread<hlx2Broadcaster>("127.0.0.1", port, s.streamId, s.user, s.auth, s.encoder, kBitRate,
                                           s.songForm, s.frameIdForm, &ring, s.protocol21))
    {
        m_b->start();
    }
    ~running() { stop(); }
    void stop()
    {
        setStopFlag(true);
        if (m_b) m_b->join();
    }
    hlx2Broadcaster& b() { return *m_b; }
    bool waitStatus(const std::string& s, double seconds)
    {
        return waitFor([&] { return m_b->status() == s; }, seconds);
    }

private:
    std::unique_ptr<Tthread<hlx2Broadcaster>> m_b;
};

std::string nul(const std::string& s) { return s + std::string(1, '\0'); }

std::string hexOf(const std::string& data, const std::string& key)
{
    return helixon::xteaEncipherHex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                    reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

// The control frames, type and payload, in order.
void expectFrames(const std::vector<std::pair<std::uint16_t, std::string>>& expected, const std::vector<hlxFrame>& frames)
{
    ASSERT_EQ(expected.size(), frames.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, frames[i].type) << i;
        EXPECT_EQ(expected[i].second, frames[i].payload) << i;
    }
}

trackInfo plainTitle(const std::string& title, time_t sendTime)
{
    trackInfo t;
    t.m_title = uniString::utf8(title);
    t.streamTitleFlag() = true;
    t.m_sendTime = sendTime;
    return t;
}

class hlx2Server : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        loadOptions("streamtitle=Test Radio\ngenre=Test Genre\nstreamurl=http://radio.test/\npublic=1");
    }
    static const std::vector<std::uint8_t>& mp3()
    {
        static const std::vector<std::uint8_t> bytes = mp3Bytes(kBitRate, 20.0);
        return bytes;
    }
    static std::vector<std::string> peerOptions(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> o = {"--user", "dj", "--auth", "s3cret", "--stream-id", "7", "--key", "k3y"};
        o.insert(o.end(), more.begin(), more.end());
        return o;
    }
    testLog::capture m_log;
    encoderOutputBuffer m_ring{262144};
};

} // namespace

TEST_F(hlx2Server, protocol21LogsInWithTheCipherAndNegotiatesByteForByte)
{
    hlx2peer peer(peerOptions());
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();

    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {helixon::CIPHER, "2.1"},
        {helixon::AUTHENTICATIONREQUEST, "2.1:7:" + hexOf("dj", "k3y") + ":" + hexOf("s3cret", "k3y")},
        {helixon::MSGMIMETYPE, nul("audio/mpeg")},
        {helixon::BROADCASTSETUP, nul("128000:128000")},
        {helixon::NEGOTIATEBUFFERSIZE, nul("320:0")},
        {helixon::MAX_PAYLOAD_SIZE, nul("16377:0")},
        {helixon::ICYNAME, "Test Radio"},
        {helixon::ICYGENRE, "Test Genre"},
        {helixon::ICYURL, "http://radio.test/"},
        {helixon::ICYPUB, nul("1")},
        {helixon::FLUSHCACHEDMETADATA, ""},
        {helixon::STANDBY, ""},
    };
    expectFrames(expected, peer.frames(1));
    // The server deciphered the login with its own key and found it right.
    ASSERT_EQ(1u, peer.logins().size());
    EXPECT_NE(std::string::npos, peer.logins()[0].find("login 1 form=2.1 stream=7 user=dj ok=1"));
    EXPECT_EQ(16377, r.b().maxPayload());

    const std::string p = r.b().logPrefix();
    for (const std::string& line :
         {"I " + p + "Sending Helixon 2.1 authentication", "I " + p + "Mime type", "I " + p + "Broadcast setup",
          "I " + p + "Negotiating buffer sizes", "I " + p + "Negotiated buffer size is 320KB",
          "I " + p + "Negotiating payload sizes", "I " + p + "Negotiated payload size is 16377",
          "I " + p + "Configuring ICY-NAME [Test Radio]", "I " + p + "Configuring ICY-PUB [1]",
          "I " + p + "Flush metadata", "I " + p + "Standby", "I " + p + "Streaming"})
        EXPECT_TRUE(m_log.contains(line)) << line;
    // Neither the user id, the authentication nor the key ever reaches the log.
    for (const std::string& l : m_log.lines()) {
        EXPECT_EQ(std::string::npos, l.find("s3cret")) << l;
        EXPECT_EQ(std::string::npos, l.find("k3y")) << l;
        EXPECT_EQ(std::string::npos, l.find(hexOf("dj", "k3y"))) << l;
    }
}

TEST_F(hlx2Server, protocol20LogsInInClearWithoutCipherOrMimeType)
{
    loadOptions("streamtitle=" + std::string(300, 'n') + "\ngenre=G\nstreamurl=http://u/\npublic=0");
    hlx2peer peer(peerOptions());
    settings s;
    s.protocol21 = false;
    running r(peer.port(), m_ring, s);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();

    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {helixon::AUTHENTICATIONREQUEST, "2:7:dj:s3cret"},
        {helixon::BROADCASTSETUP, nul("128000:128000")},
        {helixon::NEGOTIATEBUFFERSIZE, nul("320:0")},
        {helixon::MAX_PAYLOAD_SIZE, nul("16377:0")},
        {helixon::ICYNAME, std::string(255, 'n')},  // the first 255 bytes of 300
        {helixon::ICYGENRE, "G"},
        {helixon::ICYURL, "http://u/"},
        {helixon::ICYPUB, nul("0")},
        {helixon::FLUSHCACHEDMETADATA, ""},
        {helixon::STANDBY, ""},
    };
    expectFrames(expected, peer.frames(1));
    EXPECT_NE(std::string::npos, peer.logins()[0].find("form=2.0 stream=7 user=dj ok=1"));
    EXPECT_TRUE(m_log.contains("I " + r.b().logPrefix() + "Sending Helixon2 authentication"));
}

TEST_F(hlx2Server, aRefusedStationTextIsOnlyAWarningAndAnEmptyCipherKeyIsAllZeros)
{
    hlx2peer peer(peerOptions({"--key", ""}));
    peer.command("answer ICYNAME NAK:too long");
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    EXPECT_TRUE(m_log.contains("W " + r.b().logPrefix() + "ICY-NAME failed because too long"));
    EXPECT_EQ("2.1:7:" + hexOf("dj", "") + ":" + hexOf("s3cret", ""), peer.frames(1)[1].payload);
    EXPECT_NE(std::string::npos, peer.logins()[0].find("ok=1"));
}

TEST_F(hlx2Server, anUnknownEncoderSendsAnEmptyMimeTypeAndEndsAtStandby)
{
    hlx2peer peer(peerOptions());
    settings s;
    s.encoder = "flac";
    running r(peer.port(), m_ring, s);
    EXPECT_TRUE(r.waitStatus("Disconnected - Could not find helixon type code for encoder type flac", 20))
        << r.b().status();
    EXPECT_TRUE(m_log.contains("E " + r.b().logPrefix() + "No mime type for encoder flac"));
    EXPECT_EQ(std::string(1, '\0'), peer.frames(1)[2].payload);
}

// --- every check that fails ---

struct failure {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> peerArgs;
    bool prefixed;  // the reason starts with the log prefix
    const char* reason;
};

void PrintTo(const failure& f, std::ostream* os) { *os << f.name; }

class hlx2Failure : public hlx2Server, public ::testing::WithParamInterface<failure> {};

static const failure kFailures[] = {
    {"cipherRefused", {"answer CIPHER NAK:no key"}, {}, false, "Cipher response failed because no key"},
    {"cipherWrongType", {"answer-type CIPHER 1001 ACK:k3y"}, {}, false, "Unexpected message type (4097) in cipher response."},
    {"cipherUnknown", {"answer CIPHER OK:k3y"}, {}, false, "Unknown cipher response [OK]"},
    {"cipherKeyTooLong", {"key " + std::string(257, 'k')}, {}, false, "Cipher key is too long"},
    {"wrongUser", {}, {"--user", "other"}, false, "Authentication failed because Deny"},
    {"authNakShort", {"answer AUTHENTICATIONREQUEST NAK:full"}, {}, false, "Authentication failed because "},
    {"authTwoFields", {"answer AUTHENTICATIONREQUEST ACK"}, {}, false,
     "Badly formed authentication response. Needs 3 fields, only 2 received"},
    {"authUnknown", {"answer AUTHENTICATIONREQUEST YES:1:Allow"}, {}, false, "Unknown authentication response [YES]"},
    {"mimeRefused", {"answer MSGMIMETYPE NAK:no mp3 here"}, {}, false, "Mime type failed because no mp3 here"},
    {"mimeWrongType", {"answer-type MSGMIMETYPE 1002 ACK"}, {}, false, "Unexpected message type (4098) in mime type response."},
    {"setupRefused", {"answer BROADCASTSETUP NAK:rate"}, {}, false, "Broadcast setup failed because rate"},
    {"setupUnknown", {"answer BROADCASTSETUP what"}, {}, false, "Unknown broadcast setup response [what]"},
    {"bufferRefused", {"answer NEGOTIATEBUFFERSIZE NAK:big"}, {}, false, "Buffer negotiation failed because big"},
    {"bufferEmpty", {"answer NEGOTIATEBUFFERSIZE"}, {}, false,
     "Badly formed negotiate buffer size response. Needs 2 fields, only 1 received"},
    {"payloadTooLarge", {"answer MAX_PAYLOAD_SIZE ACK:16378"}, {}, true,
     "Negotiated payload size larger than internal maximum"},
    {"payloadZero", {"answer MAX_PAYLOAD_SIZE ACK:"}, {}, true, "Negotiated payload size smaller than internal minimum"},
    {"payloadRefused", {"answer MAX_PAYLOAD_SIZE NAK:no"}, {}, false, "Payload negotiation failed because no"},
    {"genreWrongType", {"answer-type ICYGENRE 1100 ACK"}, {}, false, "Unexpected message type (4352) in ICY-GENRE response."},
    {"urlUnknown", {"answer ICYURL maybe"}, {}, false, "Unknown ICY-URL response [maybe]"},
    {"pubUnknown", {"answer ICYPUB ok"}, {}, false, "Unknown ICY-PUB response [ok]"},
    {"flushRefused", {"answer FLUSHCACHEDMETADATA NAK:busy"}, {}, false, "Metadata failed because busy"},
    {"standbyRefused", {"answer STANDBY NAK:later"}, {}, false, "Standby failed because later"},
    {"standbyUnknown", {"answer STANDBY GO:now"}, {}, false, "Unknown standby response [GO]"},
    {"noSync", {"answer-raw STANDBY 58001004000000"}, {}, false, "Bad packet. no sync byte"},
    {"tooLong", {"answer-raw STANDBY 5a0010043ffa"}, {}, false, "Payload is larger than allowed maximum"},
    {"notTerminated", {"answer-raw STANDBY 5a00100400024f4b58"}, {}, false, "Packet is not null terminated"},
    {"hangUp", {"hang-up NEGOTIATEBUFFERSIZE"}, {}, false, "Server went away"},
};

TEST_P(hlx2Failure, disconnectsWithItsReason)
{
    const failure& f = GetParam();
    hlx2peer peer(peerOptions(f.peerArgs));
    for (const std::string& c : f.commands) peer.command(c);
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    const std::string reason = (f.prefixed ? r.b().logPrefix() : std::string()) + f.reason;
    EXPECT_TRUE(r.waitStatus("Disconnected - " + reason, 20)) << r.b().status();
    EXPECT_TRUE(m_log.waitFor("Waiting 30 seconds", 5));
    EXPECT_TRUE(m_log.contains("E " + r.b().logPrefix() + reason));
    EXPECT_TRUE(m_log.contains("E " + r.b().logPrefix() + "Waiting 30 seconds"));
    // The socket is closed at once; nothing was streamed.
    EXPECT_TRUE(waitFor([&] { return peer.eventsOf("closed").size() == 1; }, 5));
    EXPECT_TRUE(peer.arrivals(1).empty());
    EXPECT_EQ(1u, peer.connections());
}

INSTANTIATE_TEST_SUITE_P(everyStep, hlx2Failure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<failure>& i) { return std::string(i.param.name); });

TEST_F(hlx2Server, aServerThatNeverAnswersIsLeftAfterThirtySeconds)
{
    hlx2peer peer(peerOptions());
    peer.command("silent BROADCASTSETUP");
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("Negotiating", 20)) << r.b().status();
    ASSERT_TRUE(waitFor([&] { return peer.frames(1).size() == 4; }, 10));
    const double asked = peer.frames(1)[3].time;
    ASSERT_TRUE(r.waitStatus("Disconnected - No reply from server within 30 seconds", 40)) << r.b().status();
    ASSERT_TRUE(waitFor([&] { return !peer.eventsOf("closed").empty(); }, 5));
    const double gone = hlx2peer::eventTime(peer.eventsOf("closed")[0]);
    EXPECT_GE(gone - asked, 29.5);
    EXPECT_LE(gone - asked, 33.0);
}

TEST_F(hlx2Server, aFailedLoginConnectsAgainAfterTheWait)
{
    hlx2peer peer(peerOptions());
    peer.command("answer AUTHENTICATIONREQUEST NAK:1:Deny");
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("Disconnected - Authentication failed because Deny", 20)) << r.b().status();
    peer.command("normal");
    ASSERT_TRUE(waitFor([&] { return peer.connections() == 2; }, 40));
    const std::vector<std::string> connects = peer.eventsOf("connect");
    const double gap = hlx2peer::eventTime(connects[1]) - hlx2peer::eventTime(connects[0]);
    // 25 s stalled, then at most 5 s until the ring holds enough to start with (it is full).
    EXPECT_GE(gap, 24.5);
    EXPECT_LE(gap, 31.0);
    EXPECT_TRUE(r.waitStatus("OK", 20)) << r.b().status();

    // A server that vanishes while the audio streams. (That the title goes out again after
    // the next login is the manager's part: test_endpoints_system.)
    peer.command("close");
    ASSERT_TRUE(waitFor([&] { return r.b().status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    EXPECT_EQ("Disconnected - " + r.b().logPrefix() + "socket send error.", r.b().status());
    EXPECT_TRUE(waitFor([&] { return peer.connections() == 3; }, 45));
    EXPECT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
}

TEST_F(hlx2Server, aTitleThatWaitsOverAReconnectIsNotOvertakenByTheOlderOne)
{
    hlx2peer peer(peerOptions());
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    r.b().putTrackInfo(plainTitle("Old", time(nullptr)));
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 1; }, 10));
    r.b().putTrackInfo(plainTitle("New", time(nullptr) + 20));
    sleepSeconds(0.5);
    peer.command("close");
    ASSERT_TRUE(waitFor([&] { return peer.connections() == 2; }, 45));
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 2; }, 30));
    sleepSeconds(1.0);
    const std::vector<hlxDocument> docs = peer.documents();
    ASSERT_EQ(2u, docs.size());
    EXPECT_EQ(2, docs[1].connection);
    EXPECT_NE(std::string::npos, docs[1].text.find("New"));
}

// --- streaming ---

TEST_F(hlx2Server, audioFramesArePacedAtTheBitRate)
{
    hlx2peer peer(peerOptions());
    // Bytes that waited in the ring before the login are stale: never sent.
    const std::vector<std::uint8_t> stale(100000, 0xAA);
    ASSERT_EQ(stale.size(), m_ring.write(stale.data(), static_cast<unsigned>(stale.size())));
    running r(peer.port(), m_ring);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    // From the login on, the ring always holds more than the pacing lets out.
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(waitFor([&] { return !peer.arrivals(1).empty(); }, 5));
    const double start = peer.arrivals(1).front().time;
    sleepSeconds(7.0);
    std::size_t bytes = 0;
    const std::vector<hlxAudio> all = peer.arrivals(1);
    for (const hlxAudio& a : all) {
        EXPECT_EQ(helixon::AUDIO_MP3, a.type);
        // Each frame: at most a second of audio, at least a third (the ring is never short).
        EXPECT_LE(a.bytes, static_cast<std::size_t>(kBitRate / 8));
        EXPECT_GE(a.bytes, static_cast<std::size_t>(kBitRate / 24));
        if (a.time >= start + 1.0 && a.time < start + 6.0) bytes += a.bytes;
    }
    // Five seconds: 80,000 bytes within 15 %.
    EXPECT_NEAR(80000.0, static_cast<double>(bytes), 12000.0);
    // The frames carry the encoder's bytes in order, from the first written after the login.
    const std::string audio = peer.audio(1);
    ASSERT_GT(audio.size(), 1000u);
    const std::size_t n = std::min(audio.size(), mp3().size());
    EXPECT_EQ(0, std::memcmp(audio.data(), mp3().data(), n));
    EXPECT_GT(r.b().bytesSent(), audio.size());
}

// --- servers that do not keep up ---

// Where in the looping stream of the feeder the audio at offset of data starts, or npos.
std::size_t feederOffset(const std::string& data, std::size_t offset, const std::vector<std::uint8_t>& looped)
{
    if (data.size() < offset + 4096) return std::string::npos;
    const std::string twice(looped.begin(), looped.end());
    return (twice + twice).find(data.substr(offset, 4096));
}

TEST_F(hlx2Server, eachLoginStartsFromTheLiveAudio)
{
    hlx2peer peer(peerOptions());
    running r(peer.port(), m_ring);
    // An encoder at real time, whose full ring loses its oldest bytes.
    ringFeeder feeder(m_ring, mp3(), kBitRate / 8.0, true);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    ASSERT_TRUE(waitFor([&] { return peer.audio(1).size() > 16000; }, 10));
    // Away for the whole wait: the ring fills with what the listeners never heard.
    peer.command("close");
    ASSERT_TRUE(waitFor([&] { return r.b().status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    ASSERT_TRUE(waitFor([&] { return r.b().status() == "OK"; }, 45)) << r.b().status();
    const std::uint64_t live = feeder.written();
    ASSERT_TRUE(waitFor([&] { return peer.audio(2).size() > 8192; }, 10));
    // On a frame header, though the encoder's next bytes after the login were mid-frame.
    EXPECT_TRUE(startsOnFrame(peer.audio(2)));
    const std::size_t at = feederOffset(peer.audio(2), 0, mp3());
    ASSERT_NE(std::string::npos, at);
    // The first bytes of the new connection are those the encoder wrote at the login (within
    // a second), not those of 16 s before it.
    const double size = static_cast<double>(mp3().size());
    double ahead = static_cast<double>(at) - static_cast<double>(live % mp3().size());
    if (ahead < -size / 2) ahead += size;
    if (ahead > size / 2) ahead -= size;
    EXPECT_LT(std::abs(ahead), kBitRate / 8.0) << ahead;
}

TEST_F(hlx2Server, aServerThatReadsTooSlowlyIsDroppedAndConnectedAgain)
{
    // 75 % of the bit rate, through a small receive buffer.
    hlx2peer peer(peerOptions({"--read-rate", std::to_string(kBitRate / 8 * 3 / 4), "--recv-buffer", "8192"}));
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), kBitRate / 8.0, true);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    const std::string prefix = "Disconnected - the server reads ";
    ASSERT_TRUE(waitFor([&] { return r.b().status().compare(0, prefix.size(), prefix) == 0; }, 90))
        << r.b().status();
    const std::string status = r.b().status();
    const std::size_t of = status.find(" B/s of ");
    ASSERT_NE(std::string::npos, of) << status;
    const int rate = std::atoi(status.c_str() + prefix.size());
    EXPECT_EQ(" B/s of 16000 B/s", status.substr(of));
    EXPECT_GT(rate, 16000 / 2) << status;
    EXPECT_LT(rate, 16000 * 9 / 10) << status;
    EXPECT_TRUE(m_log.contains("E " + r.b().logPrefix() + status.substr(15)));
    EXPECT_TRUE(m_log.waitFor("Waiting 30 seconds", 5));
    // Dropped, then connected again after the wait.
    EXPECT_TRUE(waitFor([&] { return peer.eventsOf("closed").size() == 1; }, 5));
    EXPECT_TRUE(waitFor([&] { return peer.connections() == 2; }, 40));
    EXPECT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
}

TEST_F(hlx2Server, aServerThatStopsReadingIsDroppedWithinTheBlockLimit)
{
    hlx2peer peer(peerOptions({"--recv-buffer", "4096"}));
    running r(peer.port(), m_ring);
    ringFeeder feeder(m_ring, mp3(), kBitRate / 8.0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    ASSERT_TRUE(waitFor([&] { return peer.audio(1).size() > 20000; }, 10));
    peer.command("stall");
    const double stalled = steadySeconds();
    ASSERT_TRUE(waitFor([&] { return r.b().status().compare(0, 15, "Disconnected - ") == 0; }, 30))
        << r.b().status();
    // The socket's buffers fill within seconds, then five seconds without a byte.
    EXPECT_GE(steadySeconds() - stalled, 5.0);
    EXPECT_LT(steadySeconds() - stalled, 20.0);
    EXPECT_EQ("Disconnected - " + r.b().logPrefix() + "socket send error.", r.b().status());
    EXPECT_TRUE(m_log.contains('W', r.b().logPrefix() + "Stream host stopped reading for "));
}

TEST_F(hlx2Server, aServerThatPausesForLessThanTwoSecondsLosesNothing)
{
    hlx2peer peer(peerOptions({"--recv-buffer", "4096"}));
    running r(peer.port(), m_ring);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    // From the login on, so that every byte written belongs to this connection.
    ringFeeder feeder(m_ring, mp3(), kBitRate / 8.0);
    ASSERT_TRUE(waitFor([&] { return peer.audio(1).size() > 20000; }, 20));
    peer.command("stall");
    sleepSeconds(1.8);
    peer.command("resume");
    sleepSeconds(8.0);
    feeder.stop();
    // Caught up, on the same connection, with every byte in order.
    EXPECT_TRUE(waitFor([&] { return peer.audio(1).size() == feeder.written(); }, 10))
        << peer.audio(1).size() << " of " << feeder.written();
    EXPECT_EQ(1u, peer.connections());
    EXPECT_EQ("OK", r.b().status());
    EXPECT_TRUE(isLoopOf(peer.audio(1), mp3(), feeder.written()));
}

TEST_F(hlx2Server, titlesGoOutAsMetadataPiecesAtTheirSendTime)
{
    hlx2peer peer(peerOptions());
    peer.command("payload 100");
    settings s;
    s.songForm = true;
    s.frameIdForm = true;
    running r(peer.port(), m_ring, s);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    EXPECT_EQ(100, r.b().maxPayload());

    const time_t due = time(nullptr) + 3;
    r.b().putTrackInfo(plainTitle("Some%20Artist - A Long Enough Title To Need Several Pieces", due));
    // A later title with an earlier time waits behind the one before it.
    r.b().putTrackInfo(plainTitle("Second", due - 2));
    // One of more than 300 seconds ago is dropped.
    r.b().putTrackInfo(plainTitle("Stale", time(nullptr) - 301));
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 4; }, 15));
    const std::vector<hlxDocument> docs = peer.documents();

    const uniString::utf8 title("Some Artist - A Long Enough Title To Need Several Pieces");
    const std::string song = metadata::filenameToOldXML(title, uniString::utf8("%N")).toStdString();
    const std::string frameId =
        metadata::filenameToNewXML(title, uniString::utf8("%N"), uniString::utf8()).toStdString();
    EXPECT_EQ(helixon::METADATAXML, docs[0].type);
    EXPECT_EQ(song, docs[0].text);
    EXPECT_EQ(helixon::METADATAXMLNEW, docs[1].type);
    EXPECT_EQ(frameId, docs[1].text);
    EXPECT_EQ(static_cast<int>((frameId.size() + 93) / 94), docs[1].span);
    EXPECT_GT(docs[1].span, 1);
    // Not before its time (whole seconds).
    EXPECT_GE(docs[0].time, static_cast<double>(due) - 0.001);
    EXPECT_NE(std::string::npos, docs[2].text.find("Second"));
    EXPECT_GE(docs[2].time, docs[1].time);
    for (const hlxDocument& d : docs) EXPECT_EQ(std::string::npos, d.text.find("Stale"));
    EXPECT_TRUE(m_log.contains("W " + r.b().logPrefix() + "dropped stale metadata"));
    EXPECT_TRUE(m_log.contains("I " + r.b().logPrefix() + "Sending metadata 3902[" + frameId + "]"));

    // Every piece: id 1, its span, indexes 1 to span in order, at most the negotiated size.
    const std::vector<hlxPiece> pieces = peer.pieces(1);
    int expectIndex = 1;
    for (const hlxPiece& p : pieces) {
        EXPECT_EQ(1, p.id);
        EXPECT_EQ(expectIndex, p.index);
        EXPECT_LE(p.bytes, 94u);
        expectIndex = p.index == p.span ? 1 : p.index + 1;
    }
    EXPECT_EQ(1, expectIndex);
}

TEST_F(hlx2Server, aTitleGoesOutAtItsSendTimeToTheMillisecond)
{
    hlx2peer peer(peerOptions());
    running r(peer.port(), m_ring);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    ringFeeder feeder(m_ring, mp3(), 0);
    // A tenth of a second past a whole second: in whole seconds it would go 0.9 s late.
    const std::int64_t now = vantorTitle::epochNowMs();
    const std::int64_t due = (now / 1000 + 2) * 1000 + 100;
    trackInfo t = plainTitle("Timed", 0);
    t.setSendTimeMs(due);
    r.b().putTrackInfo(t);
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 1; }, 10));
    const double sent = peer.documents()[0].time * 1000.0;
    EXPECT_GE(sent, static_cast<double>(due) - 2.0);
    EXPECT_LT(sent, static_cast<double>(due) + 500.0);
}

TEST_F(hlx2Server, onlyTheFrameIdFormWhenTheSongFormIsOff)
{
    hlx2peer peer(peerOptions());
    running r(peer.port(), m_ring);  // hlxradiometadata off, hlxnewmetadata on
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    r.b().putTrackInfo(plainTitle("Only New", time(nullptr) - 299));
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 1; }, 10));
    sleepSeconds(0.5);
    ASSERT_EQ(1u, peer.documents().size());
    EXPECT_EQ(helixon::METADATAXMLNEW, peer.documents()[0].type);
    EXPECT_EQ(1, peer.documents()[0].span);
    EXPECT_EQ("Only New", r.b().lastTaken().m_title.toStdString());
}

// A DJ's title with a line break, a tab, an escape sequence and a bidi
// override reaches the server as one line of plain text, in both forms.
TEST_F(hlx2Server, aTitleReachesTheServerWithoutControls)
{
    hlx2peer peer(peerOptions());
    settings s;
    s.songForm = true;
    running r(peer.port(), m_ring, s);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(r.waitStatus("OK", 20)) << r.b().status();
    r.b().putTrackInfo(plainTitle("Line%0ATwo%09Tab%1B[31mRed%E2%80%AEevil", time(nullptr)));
    ASSERT_TRUE(waitFor([&] { return peer.documents().size() == 2; }, 10));
    for (const hlxDocument& d : peer.documents()) {
        // (The XML text never holds an escape: its writer leaves it out.)
        EXPECT_NE(std::string::npos, d.text.find(">Line Two Tab[31mRedevil<")) << loggableText(d.text);
        for (const char* unsafe : {"\x1B", "\xE2\x80\xAE"}) EXPECT_EQ(std::string::npos, d.text.find(unsafe));
    }
}
