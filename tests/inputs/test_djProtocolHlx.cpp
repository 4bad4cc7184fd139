// Version-2 DJs against the real listener on 127.0.0.1: every reply byte for
// byte, the login with the cipher and in clear, audio frames into the DJ
// ring, metadata pieces reassembled in any order, frames that are refused,
// and the stand-in client of tests/peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/activeSource.h"
#include "audio/titleSink.h"
#include "audio/trackInfo.h"
#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "inputs/djProtocolHlx.h"
#include "inputs/djProtocolVantor.h"
#include "inputs/loginBackoff.h"
#include "inputs/microServer.h"
#include "output/helixonFrame.h"
#include "programming/djManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"

namespace {

bool waitUntil(const std::function<bool()>& ready, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

std::string frame(std::uint16_t type, const std::string& payload) {
    std::vector<std::uint8_t> out;
    djProtocolHlx::formMessage(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), type, out);
    return std::string(out.begin(), out.end());
}
std::string text(const std::string& t) { return t + std::string(1, '\0'); }
std::string piece(int id, int span, int index, const std::string& body) {
    std::string h;
    for (int v : {id, span, index}) {
        h += static_cast<char>((v >> 8) & 0xff);
        h += static_cast<char>(v & 0xff);
    }
    return h + body;
}

class client {
public:
    // from: the local address to connect from (any of 127/8 is loopback).
    explicit client(int port, const char* from = nullptr) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(from);
            EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    ~client() { ::close(m_fd); }
    void send(const std::string& s) { (void)::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Ends a send that blocks in another thread.
    void shutdown() { ::shutdown(m_fd, SHUT_RDWR); }
    std::string read(std::size_t expected, double seconds) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out.size() < expected && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, expected - out.size()), 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // The whole reply frame to one request.
    std::string ask(std::uint16_t type, const std::string& payload) {
        send(frame(type, payload));
        std::string head = read(6, 5);
        if (head.size() < 6) return head;
        const std::size_t length = (static_cast<unsigned char>(head[4]) << 8) | static_cast<unsigned char>(head[5]);
        return head + read(length + 1, 5);
    }
    bool closedWithin(double seconds) {
        read(static_cast<std::size_t>(-1), seconds);
        return m_closed;
    }

private:
    int m_fd = -1;
    bool m_closed = false;
};

class recordingSink final : public titleSink {
public:
    void putMetadata(const trackInfo& info, const activeSource& source, bool) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_xml.push_back(info.m_xml.toStdString() + (info.m_xmlFrameIdForm ? " [new]" : " [old]"));
        m_sources.push_back(source);
    }
    void replaySourceMetadata(const activeSource&, bool, bool) override {}
    void setTimedContent(bool) override {}
    std::vector<std::string> xml() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_xml;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_xml;
    std::vector<activeSource> m_sources;
};

const std::string kKey = "testkey99";

class djV2Test : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig::loadOptions("autodumpsourcetime=5\ndjcipher=" + kKey + "\ndjbroadcasts=" + m_dir.path() + "\n");
        std::map<std::string, djInfo> accounts;
        accounts["alice"] = djInfo(5, "alice", "pw2");
        g_djManager = new djManager();
        g_djManager->setDJs(accounts);
        g_djManager->enableDJ("alice", true);
        g_djAudioFifo = new circularBuffer(audioFifoBytes);
        djProtocolHlx::setTitleSink(&m_sink);
        m_listener.reset(new Tthread<djConnection<djProtocolHlx>>(0));
        m_port = m_listener->boundPort();
        m_listener->start();
    }
    // Joins the connection threads, so that nothing logs any more.
    void stopListener() {
        if (!m_listener) return;
        m_listener->stop();
        m_listener->join();
        m_listener.reset();
    }
    void TearDown() override {
        stopListener();
        djProtocolHlx::setTitleSink(nullptr);
        delete g_djAudioFifo;
        g_djAudioFifo = nullptr;
        delete g_djManager;
        g_djManager = nullptr;
    }
    std::string ring() {
        std::string out;
        std::uint8_t buf[4096];
        unsigned n;
        while ((n = g_djAudioFifo->read(buf, sizeof buf)) > 0) out.append(reinterpret_cast<char*>(buf), n);
        return out;
    }

    testFiles::tempDir m_dir;
    recordingSink m_sink;
    std::unique_ptr<Tthread<djConnection<djProtocolHlx>>> m_listener;
    int m_port = 0;
};

struct exchange {
    std::uint16_t type;
    std::string payload;
    std::string reply;  // the reply's payload text (without its NUL); empty: none expected
};
struct replyCase {
    const char* what;
    bool login;  // log in in clear first
    std::vector<exchange> steps;
    bool closed;  // the server closes after the last step
};

TEST_F(djV2Test, everyReplyByteForByte) {
    using namespace helixon;
    const std::string auth = text("2:0:alice:pw2");
    static const std::vector<replyCase> kCases = {
        {"cipher 2.1", false, {{CIPHER, text("2.1"), "ACK:" + kKey}}, false},
        {"cipher 2", false, {{CIPHER, text("2"), "NAK:2:Version Error"}}, true},
        {"cipher empty", false, {{CIPHER, text(""), "NAK:2:Parse Error"}}, true},
        {"cipher two fields", false, {{CIPHER, text("2.1:x"), "NAK:2.1:Parse Error"}}, true},
        {"login in clear", false, {{AUTHENTICATIONREQUEST, text("2:0:alice:pw2"), "ACK:2:Allow"}}, false},
        {"wrong password", false, {{AUTHENTICATIONREQUEST, text("2:0:alice:PW2"), "NAK:2:Deny"}}, true},
        {"three fields", false, {{AUTHENTICATIONREQUEST, text("2:alice:pw2"), "NAK:2:ParseError"}}, true},
        {"second login", true, {{AUTHENTICATIONREQUEST, text("2:0:alice:pw2"), "NAK:2:Deny"}}, true},
        {"request before login", false, {{MSGMIMETYPE, text("audio/mpeg"), ""}}, true},
        {"mime mpeg", true, {{MSGMIMETYPE, text("audio/mpeg"), "ACK:Ok"}}, false},
        {"mime empty pieces", true, {{MSGMIMETYPE, text("audio//mpeg"), "ACK:Ok"}}, false},
        {"mime wav", true, {{MSGMIMETYPE, text("audio/wav"), "NAK:Unsupported mime type"}}, true},
        {"mime one piece", true, {{MSGMIMETYPE, text("mpeg"), "NAK:Parse error"}}, true},
        {"setup", true, {{BROADCASTSETUP, text("128000:128000"), "ACK"}}, false},
        {"setup bad", true, {{BROADCASTSETUP, text("128000"), "NAK:Parse error"}}, true},
        {"buffer", true, {{NEGOTIATEBUFFERSIZE, text("8:4"), "ACK:8"}}, false},
        {"buffer bad", true, {{NEGOTIATEBUFFERSIZE, text("8"), "NAK:Parse error"}}, true},
        {"payload large", true, {{MAX_PAYLOAD_SIZE, text("20000:0"), "ACK:16377"}}, false},
        {"payload small", true, {{MAX_PAYLOAD_SIZE, text("8000:0"), "ACK:8000"}}, false},
        {"payload bad", true, {{MAX_PAYLOAD_SIZE, text("8000"), "NAK:Parse error"}}, true},
        {"icy", true,
         {{ICYNAME, text("n"), "ACK"}, {ICYGENRE, text("g"), "ACK"}, {ICYURL, text("u"), "ACK"},
          {ICYPUB, text("1"), "ACK"}},
         false},
        {"flush and listener auth", true,
         {{FLUSHCACHEDMETADATA, "", "ACK:Ok"}, {LISTENERAUTHENTICATION, "", "ACK:Ok"}}, false},
        {"standby before mime", true, {{STANDBY, "", "NAK:Configuration Error"}}, true},
        {"standby after mime", true,
         {{MSGMIMETYPE, text("audio/mpeg"), "ACK:Ok"}, {STANDBY, "", "ACK:Data transfer mode"}}, false},
        {"file transfer", true, {{FILETRANSFERBEGIN, "", "NAK:DJs may not update intro/backup files"}}, false},
        {"terminate", true, {{TERMINATE, "", "ACK:Ok"}}, true},
    };
    for (const replyCase& c : kCases) {
        SCOPED_TRACE(c.what);
        {
            client dj(m_port);
            if (c.login) {
                ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")), dj.ask(AUTHENTICATIONREQUEST, auth));
            }
            for (const exchange& e : c.steps) {
                SCOPED_TRACE(e.payload);
                const std::string want = e.reply.empty() ? std::string() : frame(e.type, text(e.reply));
                EXPECT_EQ(want, dj.ask(e.type, e.payload));
            }
            EXPECT_EQ(c.closed, dj.closedWithin(c.closed ? 5 : 0.2));
        }
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    }
}

// Only MPEG audio decodes from a live stream here: any other type would hold
// the air and play nothing, so it is refused before the DJ sends audio.
TEST_F(djV2Test, onlyMimeTypesThatDecodeLiveAreAccepted) {
    using namespace helixon;
    struct mimeCase {
        const char* mime;
        const char* reply;
        const char* logLine;  // a line of the log, for the refusals
    };
    static const mimeCase kCases[] = {
        {"audio/mpeg", "ACK:Ok", "I [DJPROTOCOLHLX] Mime type for alice is audio/mpeg"},
        {"audio/aacp", "NAK:Unsupported mime type",
         "W [DJPROTOCOLHLX] No live decoder for mime type audio/aacp from DJ `alice'"},
        {"audio/aac", "NAK:Unsupported mime type",
         "W [DJPROTOCOLHLX] No live decoder for mime type audio/aac from DJ `alice'"},
        {"audio/ogg", "NAK:Unsupported mime type",
         "W [DJPROTOCOLHLX] No live decoder for mime type audio/ogg from DJ `alice'"},
        {"audio/wav", "NAK:Unsupported mime type", "W [DJPROTOCOLHLX] Unsupported mime type (audio/wav)"},
        {"text/html", "NAK:Unsupported mime type", "W [DJPROTOCOLHLX] Unsupported mime type (text/html)"},
    };
    testLog::capture log;
    for (const mimeCase& c : kCases) {
        SCOPED_TRACE(c.mime);
        const bool accepted = std::string(c.reply) == "ACK:Ok";
        {
            client dj(m_port);
            ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")),
                      dj.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
            EXPECT_EQ(frame(MSGMIMETYPE, text(c.reply)), dj.ask(MSGMIMETYPE, text(c.mime)));
            EXPECT_TRUE(waitUntil([&] { return log.contains(c.logLine); }, 5));
            if (accepted) {
                EXPECT_EQ(frame(STANDBY, text("ACK:Data transfer mode")), dj.ask(STANDBY, ""));
                djInfo info;
                std::string type, address;
                int port = 0;
                EXPECT_TRUE(g_djManager->getActiveDJ(info, type, address, port));
                EXPECT_EQ("mp3", type);
            } else {
                // The DJ leaves the air at once: the playlist plays on.
                EXPECT_TRUE(dj.closedWithin(5));
                EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
            }
        }
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    }
    stopListener();  // before the capture ends: the connection's thread logs until then
}

// Bytes without end that never form a frame: the listener still serves
// every other connection.
TEST_F(djV2Test, anEndlessByteStreamHoldsNoOtherLogin) {
    using namespace helixon;
    std::atomic<bool> stop{false};
    client flood(m_port);
    std::thread sender([&] {
        const std::string junk(65536, 'x');
        while (!stop.load()) flood.send(junk);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood is being read
    const auto start = std::chrono::steady_clock::now();
    {
        client dj(m_port);
        EXPECT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")),
                  dj.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    stop = true;
    flood.shutdown();
    sender.join();
}

TEST_F(djV2Test, cipheredLoginAndNothingSecretLogged) {
    using namespace helixon;
    testLog::capture log;
    client dj(m_port);
    ASSERT_EQ(frame(CIPHER, text("ACK:" + kKey)), dj.ask(CIPHER, text("2.1")));
    const std::vector<std::uint8_t> key(kKey.begin(), kKey.end());
    const std::string login = loginText(true, 0, "alice", "pw2", key);
    EXPECT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2.1:Allow")), dj.ask(AUTHENTICATIONREQUEST, text(login)));
    EXPECT_TRUE(g_djManager->isDJActive());
    EXPECT_EQ("pw2", djProtocolHlx::xteaDecipherHex(login.substr(login.rfind(':') + 1), kKey));
    // The stop ends the connection; its last lines (the logout) go to the
    // capture too, which must not end while a connection thread may log.
    stopListener();
    EXPECT_TRUE(log.contains("I [DJPROTOCOLHLX] DJ `alice' Connected version 2.1 (ciphered login)"));
    for (const std::string& l : log.lines()) EXPECT_EQ(std::string::npos, l.find("pw2")) << l;
}

TEST_F(djV2Test, audioAndMetadataFrames) {
    using namespace helixon;
    client dj(m_port);
    ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")), dj.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
    ASSERT_EQ(frame(MSGMIMETYPE, text("ACK:Ok")), dj.ask(MSGMIMETYPE, text("audio/mpeg")));
    ASSERT_EQ(frame(STANDBY, text("ACK:Data transfer mode")), dj.ask(STANDBY, ""));
    // Noise before a frame, a frame with a bad terminator, an unknown type and
    // a length too large for the frame array are all passed over.
    std::string bad = frame(AUDIO_MP3, "lost");
    bad.back() = 'x';
    std::string huge = frame(AUDIO_MP3, "");
    huge[4] = static_cast<char>(0xff);
    huge[5] = static_cast<char>(0xff);
    testLog::capture log;
    dj.send("noise" + bad + frame(FILETRANSFERDATA, "x") + huge.substr(0, 6) + frame(AUDIO_MP3, "first-") +
            frame(AUDIO_MP3, "second"));
    std::string got;
    ASSERT_TRUE(waitUntil([&] { return (got += ring()).size() >= 12; }, 5)) << got;
    EXPECT_EQ("first-second", got);
    // One line a second: the other two are counted onto the next line.
    EXPECT_EQ(log.linesStartingWith("[DJPROTOCOLHLX] "),
              std::vector<std::string>{"E [DJPROTOCOLHLX] Message had invalid terminator, tossing and retrying"});
    djInfo info;
    std::string type, address;
    int port = 0;
    EXPECT_TRUE(g_djManager->getActiveDJ(info, type, address, port));
    EXPECT_EQ("mp3", type);

    // Pieces in the order 2, 3, 1: relayed once, joined 1, 2, 3, NULs trimmed.
    dj.send(frame(METADATAXMLNEW, piece(7, 3, 2, "<b/>")) + frame(METADATAXMLNEW, piece(7, 3, 3, "<c/>\0\0")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(m_sink.xml().empty());
    dj.send(frame(METADATAXMLNEW, piece(7, 3, 1, "<a/>")));
    ASSERT_TRUE(waitUntil([&] { return m_sink.xml().size() == 1; }, 5));
    EXPECT_EQ("<a/><b/><c/> [new]", m_sink.xml()[0]);
    // A new id in the middle drops what was collected; span 1 goes at once;
    // out-of-range pieces are logged and dropped, a line a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the limit's second is what is waited for
    dj.send(frame(METADATAXML, piece(8, 2, 1, "<x/>")) + frame(METADATAXML, piece(9, 2, 2, "<z/>")) +
            frame(METADATAXML, piece(9, 33, 1, "?")) + frame(METADATAXML, piece(9, 2, 0, "?")) +
            frame(METADATAXML, piece(9, 3, 4, "?")) + frame(METADATAXML, piece(9, 2, 1, "<y/>")) +
            frame(METADATAXML, piece(10, 1, 1, "<one/>")));
    ASSERT_TRUE(waitUntil([&] { return m_sink.xml().size() == 3; }, 5));
    EXPECT_EQ("<y/><z/> [old]", m_sink.xml()[1]);
    EXPECT_EQ("<one/> [old]", m_sink.xml()[2]);
    EXPECT_TRUE(log.contains("E [DJPROTOCOLHLX] DJ `alice' sent metadata with out of range span 33 "
                             "(2 more in the last second)"));
    stopListener(); // before the capture ends: the connection's thread logs until then
    // The end of the connection writes the last line held back.
    EXPECT_TRUE(log.contains("E [DJPROTOCOLHLX] DJ `alice' sent metadata index value greater than span 3/4 "
                             "(1 more in the last second)"));
    // The recording of the account holds the audio under the extension of its type.
    std::vector<std::filesystem::path> recordings;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) recordings.push_back(e.path());
    ASSERT_EQ(1u, recordings.size());
    EXPECT_EQ(".mp3", recordings[0].extension());
    std::ifstream recording(recordings[0], std::ios::binary);
    EXPECT_EQ("first-second", std::string(std::istreambuf_iterator<char>(recording), {}));
}

// A DJ whose connection ends while it streams has ended its stream; only one that never
// logged in was still waiting for its password.
TEST_F(djV2Test, theEndOfAConnectionSaysWhereItCame) {
    using namespace helixon;
    testLog::capture log;
    {
        client dj(m_port);
        ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")), dj.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
        ASSERT_EQ(frame(MSGMIMETYPE, text("ACK:Ok")), dj.ask(MSGMIMETYPE, text("audio/mpeg")));
        ASSERT_EQ(frame(STANDBY, text("ACK:Data transfer mode")), dj.ask(STANDBY, ""));
        dj.send(frame(AUDIO_MP3, "audio"));
        std::string got;
        ASSERT_TRUE(waitUntil([&] { return (got += ring()).size() >= 5; }, 5)) << got;
    }
    EXPECT_TRUE(waitUntil([&] { return log.count("[DJPROTOCOLHLX] Source dropped connection. disconnecting.") == 1; }, 5));
    EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    { client early(m_port); }
    EXPECT_TRUE(waitUntil([&] { return log.count("Remote socket was closed while waiting for password") == 1; }, 5));
    EXPECT_EQ(1u, log.count("[DJPROTOCOLHLX] Source dropped connection."));
}

// Each frame that is passed over, on a connection of its own, logs its line.
TEST_F(djV2Test, refusedFramesAndTheirLines) {
    using namespace helixon;
    std::string bad = frame(AUDIO_MP3, "lost");
    bad.back() = 'x';
    std::string huge = frame(AUDIO_MP3, "");
    huge[4] = static_cast<char>(0xff);
    huge[5] = static_cast<char>(0xff);
    struct refusedFrame {
        std::string bytes;
        const char* line;
    };
    const refusedFrame kFrames[] = {
        {bad, "E [DJPROTOCOLHLX] Message had invalid terminator, tossing and retrying"},
        {frame(FILETRANSFERDATA, "x"), "E [DJPROTOCOLHLX] No support for msg code 4177"},
        {huge.substr(0, 6), "E [DJPROTOCOLHLX] Message payload of 65535 bytes is too large, tossing and retrying"},
        {frame(METADATAXML, piece(9, 33, 1, "?")), "E [DJPROTOCOLHLX] DJ `alice' sent metadata with out of range span 33"},
        {frame(METADATAXML, piece(9, 2, 0, "?")), "E [DJPROTOCOLHLX] DJ `alice' sent metadata with out of range index 0"},
        {frame(METADATAXML, piece(9, 3, 4, "?")),
         "E [DJPROTOCOLHLX] DJ `alice' sent metadata index value greater than span 3/4"},
    };
    // One capture for all: a connection's object logs its last lines on the
    // listener's thread when it is deleted, which the stop at the end waits for.
    testLog::capture log;
    for (const refusedFrame& f : kFrames) {
        SCOPED_TRACE(f.line);
        {
            client dj(m_port);
            ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")),
                      dj.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
            ASSERT_EQ(frame(MSGMIMETYPE, text("ACK:Ok")), dj.ask(MSGMIMETYPE, text("audio/mpeg")));
            dj.send(f.bytes + frame(AUDIO_MP3, "after"));
            std::string got;
            ASSERT_TRUE(waitUntil([&] { return (got += ring()).size() >= 5; }, 5)) << got;
            EXPECT_EQ("after", got);
            EXPECT_TRUE(log.contains(f.line));
        }
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    }
    stopListener();
}

// A DJ that sends nothing but bad frames for seconds leaves about a line a
// second, each with the count of those left out; before a login the same
// junk ends the connection once it is longer than a login can be.
TEST_F(djV2Test, aFloodOfBadFramesLeavesALineASecond) {
    using namespace helixon;
    std::string bad = frame(AUDIO_MP3, "lost");
    bad.back() = 'x';
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += bad;
    testLog::capture log;
    {
        client stranger(m_port);
        stranger.send(std::string(40000, 'x'));
        EXPECT_TRUE(stranger.closedWithin(5));
        EXPECT_TRUE(waitUntil([&] { return log.contains("W [DJPROTOCOLHLX] Login length has been exceeded"); }, 5));
    }
    client flood(m_port);
    ASSERT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")),
              flood.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
    const auto begin = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2500)) {
        flood.send(burst);
        frames += 1000;
    }
    // The listener has read it all once it answers the next request.
    EXPECT_EQ(frame(ICYNAME, text("ACK")), flood.ask(ICYNAME, text("n")));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::vector<std::string> lines =
        log.linesStartingWith("[DJPROTOCOLHLX] Message had invalid terminator, tossing and retrying");
    EXPECT_GE(frames, 10000u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2) << lines.size() << " lines in " << seconds << " s";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(std::string::npos, lines[1].find(" more in the last second)")) << lines[1];
    stopListener();
}

// Five failed logins from one address within a minute: for a minute its
// logins are refused at once on both DJ ports, even with the right password,
// with the usual reply and one line; other addresses log in as before.
TEST_F(djV2Test, anAddressThatKeepsFailingIsRefusedForAMinuteOnBothPorts) {
    using namespace helixon;
    testLog::capture log;
    Tthread<djConnection<djProtocolVantor>> version1(0);
    version1.start();
    const char* const kFrom = "127.0.0.7";  // an address no other test fails from
    for (int i = 0; i < 5; ++i) {
        client guess(m_port, kFrom);
        EXPECT_EQ(frame(AUTHENTICATIONREQUEST, text("NAK:2:Deny")),
                  guess.ask(AUTHENTICATIONREQUEST, text("2:0:alice:guess" + std::to_string(i))));
    }
    ASSERT_TRUE(waitUntil([&] { return log.count("[DJPROTOCOLHLX] Logins from 127.0.0.7 refused") == 1; }, 5));
    EXPECT_TRUE(log.contains("W [DJPROTOCOLHLX] Logins from 127.0.0.7 refused for 60 s after 5 failed logins "
                             "within a minute"));
    {
        client right(m_port, kFrom);
        EXPECT_EQ(frame(AUTHENTICATIONREQUEST, text("NAK:2:Deny")), right.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
        EXPECT_TRUE(right.closedWithin(5));
    }
    {
        client right(version1.boundPort(), kFrom);
        right.send("alice:pw2\r\n");
        EXPECT_EQ("invalid password\r\n", right.read(18, 5));
    }
    EXPECT_FALSE(g_djManager->isDJActive());
    {
        client other(m_port);
        EXPECT_EQ(frame(AUTHENTICATIONREQUEST, text("ACK:2:Allow")), other.ask(AUTHENTICATIONREQUEST, text("2:0:alice:pw2")));
    }
    ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    version1.stop();
    version1.join();
    stopListener();
    EXPECT_EQ(1u, log.count("Logins from 127.0.0.7 refused"));
    // Refusals in the back-off are not logged one by one.
    EXPECT_LE(log.count("Login denied from"), 5u);
}

// The back-off's rules over time, and the bound on the addresses it keeps.
TEST(loginBackoffTest, FiveFailuresWithinAMinuteRefuseForAMinute) {
    struct event {
        int atSeconds;
        const char* address;
        char what;       // 'f' failed, 's' succeeded, '?' asked whether refused
        bool expected;   // failed: starts the back-off; '?': refused
    };
    static const event kEvents[] = {
        {0, "a", 'f', false}, {10, "a", 'f', false}, {20, "a", 'f', false}, {30, "a", 'f', false},
        {31, "a", '?', false}, {31, "b", 'f', false},
        {59, "a", 'f', true},   // the fifth within the minute
        {60, "a", '?', true},  {60, "b", '?', false}, {118, "a", '?', true},
        {119, "a", '?', false},  // a minute after the fifth
        // failures spread wider than a minute never add up to five
        {200, "c", 'f', false}, {230, "c", 'f', false}, {260, "c", 'f', false}, {290, "c", 'f', false},
        {320, "c", 'f', false}, {321, "c", '?', false},
        // a granted login forgets the failures
        {400, "d", 'f', false}, {401, "d", 'f', false}, {402, "d", 'f', false}, {403, "d", 'f', false},
        {404, "d", 's', false}, {405, "d", 'f', false}, {406, "d", '?', false},
    };
    loginBackoff table;
    const loginBackoff::clock::time_point start = loginBackoff::clock::now();
    for (const event& e : kEvents) {
        SCOPED_TRACE(std::to_string(e.atSeconds) + " " + e.address + " " + e.what);
        const loginBackoff::clock::time_point now = start + std::chrono::seconds(e.atSeconds);
        if (e.what == 'f') {
            EXPECT_EQ(e.expected, table.failed(e.address, now));
        } else if (e.what == 's') {
            table.succeeded(e.address);
        } else {
            EXPECT_EQ(e.expected, table.refused(e.address, now));
        }
    }
    // Many addresses: the table stays bounded, and stale ones make room.
    loginBackoff many;
    for (std::size_t i = 0; i < loginBackoff::kMaxAddresses + 100; ++i) many.failed("x" + std::to_string(i), start);
    EXPECT_EQ(loginBackoff::kMaxAddresses, many.addresses());
    EXPECT_FALSE(many.failed("late", start + std::chrono::seconds(1)));
    EXPECT_EQ(loginBackoff::kMaxAddresses, many.addresses());
    EXPECT_FALSE(many.failed("later", start + std::chrono::seconds(61)));
    EXPECT_EQ(1u, many.addresses());
}

TEST_F(djV2Test, standInClientWithCipherAudioAndMetadata) {
    const std::string file = m_dir.file("show.bin");
    {
        std::ofstream f(file, std::ios::binary);
        for (int i = 0; i < 9000; ++i) f << static_cast<char>('a' + i % 26);
    }
    const std::string cmd = "python3 " VT_SOURCE_DIR "/tests/peer/djv2client.py --port " + std::to_string(m_port) +
                            " --login alice --password pw2 --cipher '' --file " + file +
                            " --rate 30000 --metadata '<metadata><TIT2>Night Song</TIT2></metadata>' "
                            "--piece-bytes 10 --piece-order 3,1,5,2,4 --terminate 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(0, ::pclose(p)) << out;
    EXPECT_NE(std::string::npos, out.find("REPLY 1001 b'ACK:2.1:Allow\\x00'")) << out;
    EXPECT_NE(std::string::npos, out.find("REPLY 1005 b'ACK:Ok\\x00'")) << out;
    std::string got;
    EXPECT_TRUE(waitUntil([&] { return (got += ring()).size() >= 9000; }, 5));
    EXPECT_EQ(9000u, got.size());
    ASSERT_TRUE(waitUntil([&] { return m_sink.xml().size() == 1; }, 5));
    EXPECT_EQ("<metadata><TIT2>Night Song</TIT2></metadata> [new]", m_sink.xml()[0]);
    EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
}

TEST(djProtocolHlx, formMessageRefusesOversizedPayloads) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> big(16378, 1);
    try {
        djProtocolHlx::formMessage(big.data(), big.size(), 0x7000, out);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("formMessage message payload 16378 is too big", e.what());
    }
    djProtocolHlx::formMessage(big.data(), 16377, 0x7000, out);
    EXPECT_EQ(16384u, out.size());
}

} // namespace
