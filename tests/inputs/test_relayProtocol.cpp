// The relay's URL records and the version-1 protocol object, fed through a
// socket pair: audio and in-band titles apart, bounded buffers, a full ring.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "../common/logCapture.h"
#include "common/configFile.h"
#include "inputs/relayUrl.h"
#include "inputs/relayVantor1.h"
#include "inputs/relayVantor2.h"
#include "relayTestSupport.h"

using namespace relaytest;

namespace {

// A connected pair: the test writes into one end, the protocol reads the
// other, which is non-blocking as the relay's socket is.
class socketPair {
public:
    socketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0) throw std::runtime_error("socketpair");
        fcntl(m_fds[0], F_SETFL, fcntl(m_fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~socketPair() {
        close(m_fds[0]);
        if (m_fds[1] >= 0) close(m_fds[1]);
    }
    int reader() const { return m_fds[0]; }
    void send(const std::string& bytes) { ASSERT_EQ(write(m_fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    void hangUp() {
        close(m_fds[1]);
        m_fds[1] = -1;
    }

private:
    int m_fds[2];
};

// Steps until a step would wait with nothing left to read.
relayAction stepAll(microRelay& p, int fd) {
    relayAction a;
    for (int i = 0; i < 100000; ++i) {
        a = p.timeSlice(fd);
        if (a.error) return a;
        char c;
        if (recv(fd, &c, 1, MSG_PEEK) <= 0) {
            a = p.timeSlice(fd);  // one more step: a state that had bytes to finish
            return a;
        }
    }
    return a;
}

std::string metaBlock(const std::string& text) {
    const std::size_t blocks = (text.size() + 15) / 16;
    std::string out(1, static_cast<char>(blocks));
    out += text;
    out.append(blocks * 16 - text.size(), '\0');
    return out;
}

std::string audioOf(std::size_t n, char seed) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(seed + i % 23);
    return out;
}

} // namespace

TEST(relayUrl, takesTheUrlApart) {
    struct urlCase {
        const char* url;
        const char* host;
        int port;
        const char* path;
        const char* text;
    };
    static const urlCase kCases[] = {
        {"h", "h", 8000, "/", "http://h:8000/ (5)"},
        {"  http://radio.example:8010/live?x=1 ", "radio.example", 8010, "/live?x=1",
         "http://radio.example:8010/live?x=1 (5)"},
        {"h:abc/x", "h", 8000, "abc/x", "http://h:8000abc/x (5)"},
        {"h::9000", "h", 9000, "/", "http://h:9000/ (5)"},
        {"h?q", "h", 8000, "?q", "http://h:8000?q (5)"},
        {"ftp://h/x", "ftp", 8000, "//h/x", "http://ftp:8000//h/x (5)"},
        {"http://user:pw@h:81/s", "h", 81, "/s", "http://h:81/s (5)"},
    };
    for (const urlCase& c : kCases) {
        const relayUrl u(c.url, 5);
        EXPECT_EQ(u.m_url, c.url);
        EXPECT_EQ(u.m_host, c.host) << c.url;
        EXPECT_EQ(u.m_port, c.port) << c.url;
        EXPECT_EQ(u.m_path, c.path) << c.url;
        EXPECT_EQ(u.text(), c.text) << c.url;
    }
    EXPECT_EQ(relayUrl("http://user:pw@h:81/s", 1).m_userInfo, "user:pw");
    EXPECT_EQ(relayUrl("h", 1), relayUrl("h", 1));
    EXPECT_NE(relayUrl("h", 1), relayUrl("h", 2));
    EXPECT_NE(relayUrl("h", 1), relayUrl(" h", 1));
    for (const char* blank : {"", "   ", "\t\r\n"}) {
        try {
            relayUrl u(blank, 1);
            ADD_FAILURE() << "accepted a blank url";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Url is empty");
        }
    }
}

TEST(relayTitles, areFoundNarrowedAndEncoded) {
    struct titleCase {
        const char* block;
        bool found;
        const char* encoded;
    };
    static const titleCase kCases[] = {
        {"StreamTitle='AB';", true, "AB"},
        {"StreamTitle='Rock 'n' Roll';StreamUrl='x';", true, "Rock%20%60n%60%20Roll"},
        {"StreamTitle='Caf\xc3\xa9 <live> \"x\"-1';", true, "Caf%20%28live%29%20%60x%60%2D1"},
        {"StreamTitle='no end", true, "no%20end"},
        {"StreamUrl='x';", false, ""},
        {"", false, ""},
    };
    for (const titleCase& c : kCases) {
        std::string title;
        EXPECT_EQ(streamTitleOf(c.block, title), c.found) << c.block;
        if (c.found) {
            EXPECT_EQ(urlEncodeTitle(title), c.encoded) << c.block;
        }
    }
}

TEST(relayVantor1, separatesAudioFromTitlesAtTheInterval) {
    testLog::capture log;
    keptOutput out;
    socketPair s;
    std::string expected;
    {
        relay_vantor1 p(out, "mpeg", 8192);
        const std::string a1 = audioOf(8192, 'a'), a2 = audioOf(8192, 'b'), a3 = audioOf(100, 'c');
        // The first block in many small pieces: the length byte is still
        // found exactly 8192 bytes on.
        for (std::size_t at = 0; at < a1.size(); at += 700) {
            s.send(a1.substr(at, 700));
            ASSERT_FALSE(stepAll(p, s.reader()).error);
        }
        s.send(metaBlock("StreamTitle='AB';"));
        s.send(a2);
        s.send(std::string(1, '\0'));  // no metadata this time
        s.send(a3);
        const relayAction a = stepAll(p, s.reader());
        ASSERT_FALSE(a.error) << a.message;
        EXPECT_TRUE(a.wantRead);
        expected = a1 + a2 + a3;
        EXPECT_EQ(out.drain(), expected);
        EXPECT_EQ(out.titleTexts(), std::vector<std::string>{"AB"});
        EXPECT_TRUE(out.titles()[0].streamTitleFlag());
        EXPECT_TRUE(log.contains("I [SOURCERELAY] Relaying metadata (AB)"));
        out.m_ring.write(reinterpret_cast<const std::uint8_t*>("left"), 4);
    }
    // Gone: the ring is cleared and the relay's title withdrawn.
    EXPECT_EQ(out.m_ring.fill(), 0u);
    EXPECT_EQ(out.m_forgets.load(), 1);
}

// An upstream that sends an empty title gets the station's own, with no error.
TEST(relayVantor1, anEmptyStreamTitleGivesTheStationsTitle) {
    testConfig::loadOptions("streamtitle=Radio Vt");
    testLog::capture log;
    keptOutput out;
    socketPair s;
    relay_vantor1 p(out, "mpeg", 100);
    s.send(audioOf(100, 'a') + metaBlock("StreamTitle='';") + audioOf(100, 'b') + metaBlock("StreamTitle='  ';"));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    EXPECT_EQ(out.titleTexts(), (std::vector<std::string>{"Radio%20Vt", "Radio%20Vt"}));
    for (const auto& line : log.entries()) EXPECT_NE('E', line.first) << line.second;
    g_config.reset();
}

// A title comes after the audio already waiting in the relay ring: it carries
// that audio's play time, at the rate of the frames received.
TEST(relayVantor1, aTitleCarriesThePlayTimeOfTheAudioAheadOfIt) {
    keptOutput out;
    socketPair s;
    // MPEG-1 Layer III at 128 kbit/s, 44.1 kHz: 16,000 bytes a second.
    std::string second;
    for (int i = 0; i < 38; ++i) {
        std::string frame(i % 2 ? 418 : 417, '\x55');
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = i % 2 ? '\x92' : '\x90';
        frame[3] = '\x64';
        second += frame;
    }
    const std::size_t interval = 2 * second.size();
    relay_vantor1 p(out, "mpeg", static_cast<int>(interval));
    s.send(second + second + metaBlock("StreamTitle='Next';"));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    ASSERT_EQ(1u, out.titles().size());
    // 76 frames of 26.1 ms wait in the ring.
    EXPECT_NEAR(76 * 1152 * 1000.0 / 44100, static_cast<double>(out.titles()[0].m_sourceAheadMs), 2.0);
    // Audio the decode thread has already taken is not waited for.
    out.drain();
    s.send(second + second);
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    out.drain();
    s.send(metaBlock("StreamTitle='Later';"));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    ASSERT_EQ(2u, out.titles().size());
    EXPECT_EQ(0, out.titles()[1].m_sourceAheadMs);
}

TEST(relayVantor1, withoutAnIntervalEveryByteIsAudio) {
    for (int interval : {0, -1, -7}) {
        keptOutput out;
        socketPair s;
        relay_vantor1 p(out, "mpeg", interval);
        const std::string audio = audioOf(10000, 'x') + metaBlock("StreamTitle='not a title';");
        s.send(audio);
        // One receive takes at most 4081 bytes.
        ASSERT_FALSE(p.timeSlice(s.reader()).error);
        EXPECT_EQ(out.m_ring.fill(), 4081u) << interval;
        ASSERT_FALSE(stepAll(p, s.reader()).error);
        EXPECT_EQ(out.drain(), audio) << interval;
        EXPECT_TRUE(out.titles().empty());
    }
}

TEST(relayVantor1, aHugeIntervalIsReadInBoundedPieces) {
    keptOutput out;
    socketPair s;
    const int interval = 200000;
    relay_vantor1 p(out, "mpeg", interval);
    std::string got;
    std::string sent;
    std::size_t largest = 0;
    // Written in pieces that the pair takes; each step reads at most 64 KiB.
    const std::string audio = audioOf(interval, 'q');
    for (std::size_t at = 0; at < audio.size(); at += 50000) {
        s.send(audio.substr(at, 50000));
        for (;;) {
            const unsigned before = out.m_ring.fill();
            ASSERT_FALSE(p.timeSlice(s.reader()).error);
            const unsigned now = out.m_ring.fill();
            largest = std::max<std::size_t>(largest, now - before);
            if (now == before) break;
        }
    }
    s.send(metaBlock("StreamTitle='T';"));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    EXPECT_LE(largest, static_cast<std::size_t>(relay_vantor1::kMaxChunk));
    EXPECT_EQ(out.drain(), audio);
    EXPECT_EQ(out.titleTexts(), std::vector<std::string>{"T"});
}

TEST(relayVantor1, aFullRingIsClearedAndSaysSoOnlyOnTheAir) {
    for (bool onAir : {true, false}) {
        testLog::capture log;
        keptOutput out;
        out.m_onAir = onAir;
        std::string filler(audioFifoBytes - 10, 'f');
        out.m_ring.write(reinterpret_cast<const std::uint8_t*>(filler.data()), static_cast<unsigned>(filler.size()));
        socketPair s;
        relay_vantor1 p(out, "mpeg", 0);
        s.send(audioOf(100, 'z'));
        ASSERT_FALSE(p.timeSlice(s.reader()).error);
        EXPECT_EQ(out.m_ring.fill(), 0u);
        EXPECT_EQ(log.contains("E [SOURCERELAY] Data arriving too fast. Some has been lost"), onAir);
    }
}

TEST(relayVantor1, aClosedPeerEndsTheStep) {
    keptOutput out;
    socketPair s;
    relay_vantor1 p(out, "mpeg", 16);
    s.send("0123456789");
    s.hangUp();
    relayAction a = p.timeSlice(s.reader());
    EXPECT_FALSE(a.error);
    a = p.timeSlice(s.reader());
    EXPECT_TRUE(a.error);
    EXPECT_EQ(a.message, "Connection closed by peer");
}

namespace {

std::string frame(std::uint16_t type, const std::string& payload) {
    std::string f = "Z";
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xff);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
    return f + payload + '\0';
}

std::string piece(int id, int span, int index, const std::string& text) {
    std::string p;
    for (int v : {id, span, index}) {
        p += static_cast<char>(v >> 8);
        p += static_cast<char>(v & 0xff);
    }
    return p + text;
}

std::vector<std::string> xmlOf(keptOutput& out) {
    std::vector<std::string> texts;
    for (const trackInfo& t : out.titles()) texts.push_back(t.m_xml.toStdString());
    return texts;
}

} // namespace

TEST(relayVantor2, sizesItsBufferByTheServersLargestMessageWithinTheLimit) {
    struct sizeCase {
        int maxMessage;
        int bufferSize;
    };
    static const sizeCase kCases[] = {{16377, 16484}, {0, 16384}, {-5, 16384}, {1000000, 16484}, {100, 16384}};
    for (const sizeCase& c : kCases) {
        keptOutput out;
        EXPECT_EQ(relay_vantor2(out, "mpeg", c.maxMessage).bufferSize(), c.bufferSize) << c.maxMessage;
    }
}

TEST(relayVantor2, findsFramesPutsAudioInTheRingAndSkipsTheRest) {
    testLog::capture log;
    keptOutput out;
    socketPair s;
    {
        relay_vantor2 p(out, "mpeg", 16377);
        const std::string audio = audioOf(1000, 'a');
        s.send("\x01\x02" + frame(0x7000, audio) + frame(0x1004, "x") + frame(0x00ff, "") + frame(0x8003, "aac"));
        ASSERT_FALSE(stepAll(p, s.reader()).error);
        EXPECT_EQ(out.drain(), audio + "aac");
        // One line a second: the rest are counted onto the last one,
        // which the end of the connection writes.
        EXPECT_EQ(log.linesStartingWith("[SOURCERELAY]"), std::vector<std::string>{"W [SOURCERELAY] Sync search"});
        out.m_ring.write(reinterpret_cast<const std::uint8_t*>("x"), 1);
    }
    EXPECT_EQ(log.linesStartingWith("[SOURCERELAY]"),
              (std::vector<std::string>{"W [SOURCERELAY] Sync search",
                                        "W [SOURCERELAY] Unsupported packet type ff (2 more in the last second)"}));
    EXPECT_EQ(out.m_ring.fill(), 0u);
    EXPECT_EQ(out.m_forgets.load(), 1);
}

TEST(relayVantor2, putsMetadataPiecesTogetherInAnyOrder) {
    testLog::capture log;
    keptOutput out;
    socketPair s;
    relay_vantor2 p(out, "mpeg", 16377);
    s.send(frame(0x3901, piece(7, 3, 2, "<b/>")) + frame(0x3902, piece(1, 1, 1, std::string("<new/>\0\0", 8))) +
           frame(0x3901, piece(7, 3, 3, "<c/>")));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    EXPECT_EQ(xmlOf(out), std::vector<std::string>{"<new/>"});
    s.send(frame(0x3901, piece(7, 3, 1, "<a/>")));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    ASSERT_EQ(xmlOf(out), (std::vector<std::string>{"<new/>", "<a/><b/><c/>"}));
    EXPECT_TRUE(out.titles()[0].xmlFrameIdFormFlag());
    EXPECT_TRUE(out.titles()[1].xmlSongFormFlag());
    EXPECT_FALSE(out.titles()[1].xmlFrameIdFormFlag());
    // The second title within the second is counted, not logged.
    EXPECT_TRUE(log.contains("I [SOURCERELAY] Relaying metadata.<new/>"));
    EXPECT_EQ(0u, log.count("Relaying metadata.<a/>"));

    // Piece 2 again before piece 3: the assembly starts over with that copy.
    s.send(frame(0x3901, piece(8, 3, 1, "1")) + frame(0x3901, piece(8, 3, 2, "2")) +
           frame(0x3901, piece(8, 3, 2, "2'")) + frame(0x3901, piece(8, 3, 3, "3")));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    EXPECT_EQ(out.titles().size(), 2u);
    s.send(frame(0x3901, piece(8, 3, 1, "1'")));
    ASSERT_FALSE(stepAll(p, s.reader()).error);
    EXPECT_EQ(xmlOf(out).back(), "1'2'3");
}

TEST(relayVantor2, dropsFaultyPiecesWithTheirLines) {
    struct faulty {
        std::string payload;
        const char* line;
    };
    const faulty kFaulty[] = {
        {"abc", "E [SOURCERELAY] Metadata packet size is too small"},
        {piece(1, 40, 1, "x"), "E [SOURCERELAY] Metadata has out of range span 40"},
        {piece(1, 0, 1, "x"), "E [SOURCERELAY] Metadata has out of range span 0"},
        {piece(1, 2, 33, "x"), "E [SOURCERELAY] Metadata index is out of range 33"},
        {piece(1, 2, 3, "x"), "E [SOURCERELAY] Metadata index is greater than span 2/3"},
    };
    for (const faulty& f : kFaulty) {
        testLog::capture log;
        keptOutput out;
        socketPair s;
        relay_vantor2 p(out, "mpeg", 16377);
        s.send(frame(0x3902, f.payload) + frame(0x7000, "ok"));
        ASSERT_FALSE(stepAll(p, s.reader()).error);
        EXPECT_TRUE(log.contains(f.line)) << f.line;
        EXPECT_TRUE(out.titles().empty());
        EXPECT_EQ(out.drain(), "ok");
    }
}

TEST(relayVantor2, refusesAFrameLargerThanItsBuffer) {
    keptOutput out;
    socketPair s;
    relay_vantor2 p(out, "mpeg", 16377);
    std::string header = "Z";
    header += std::string("\0\x70\x00\xff\xff", 5);
    s.send(header + std::string(100, 'x'));
    const relayAction a = stepAll(p, s.reader());
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.message, "Frame of 65535 bytes is larger than the relay's buffer");
    EXPECT_EQ(out.m_ring.fill(), 0u);
}
