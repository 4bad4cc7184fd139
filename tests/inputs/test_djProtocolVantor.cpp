// Version-1 DJs against the real listener on 127.0.0.1: the login replies,
// header lines split across reads, content types in any case, the stream
// into the DJ ring, the recording, a DJ that goes silent, and the stand-in
// source client of tests/peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "inputs/djProtocolVantor.h"
#include "inputs/microServer.h"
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

class client {
public:
    // from: the local address to connect from (any of 127/8 is loopback).
    explicit client(int port, const std::string& from = "") {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(from.c_str());
            EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    ~client() { ::close(m_fd); }
    void send(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL)); }
    // Everything until expected bytes came, the peer closed, or seconds passed.
    std::string read(std::size_t expected, double seconds) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out.size() < expected && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the server closed the connection within seconds.
    bool closedWithin(double seconds) {
        read(static_cast<std::size_t>(-1), seconds);
        return m_closed;
    }

private:
    int m_fd = -1;
    bool m_closed = false;
};

const std::string kOK = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kRefused = "invalid password\r\n";

class djV1Test : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig::loadOptions("autodumpsourcetime=2\ndjbroadcasts=" + m_dir.path() + "\n");
        std::map<std::string, djInfo> accounts;
        accounts["alice"] = djInfo(5, "alice", "pa:ss");
        accounts["bob"] = djInfo(5, "bob", "bobpw");
        accounts["carol"] = djInfo(5, "carol", "carolpw");  // no event enables her
        g_djManager = new djManager();
        g_djManager->setDJs(accounts);
        g_djManager->enableDJ("alice", true);
        g_djManager->enableDJ("bob", false);
        g_djAudioFifo = new circularBuffer(audioFifoBytes);
        m_listener.reset(new Tthread<djConnection<djProtocolVantor>>(0));
        m_port = m_listener->boundPort();
        m_listener->start();
    }
    void TearDown() override {
        m_listener->stop();
        m_listener->join();
        m_listener.reset();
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
    std::string activeType() {
        djInfo dj;
        std::string type, address;
        int port = 0;
        return g_djManager->getActiveDJ(dj, type, address, port) ? dj.login + "/" + type : std::string();
    }

    testFiles::tempDir m_dir;
    std::unique_ptr<Tthread<djConnection<djProtocolVantor>>> m_listener;
    int m_port = 0;
};

struct loginCase {
    const char* what;
    std::string line;
    std::string reply;  // exactly what the DJ receives before the close (or before headers)
    bool closed;
    std::string logged = "";  // a line the log must hold, as "<type letter> <text>"
};

TEST_F(djV1Test, loginReplies) {
    static const loginCase kCases[] = {
        // First: the lines of a port's connections before their login share a
        // limit of one a second, which the denials below use up.
        {"no colon", "alice\r\n", "", true, "W [DJPROTOCOLVANTOR] Received password is in wrong format"},
        {"granted, CRLF, password with a colon", "alice:pa:ss\r\n", kOK, false,
         "I [DJPROTOCOLVANTOR] Connected (name:password login of DJ alice)"},
        {"granted, bare LF", "alice:pa:ss\n", kOK, false},
        {"wrong password", "alice:pa:sS\r\n", kRefused, true},
        {"unknown DJ", "nobody:x\r\n", kRefused, true},
        {"not enabled today", "bob:BOBPW\r\n", kRefused, true},
        {"250 characters", "alice:" + std::string(244, 'p') + "\r\n", kRefused, true},
        {"251 characters", "alice:" + std::string(245, 'p') + "\n", "", true},
        // Every byte of the line counts, those that are dropped too.
        {"carriage returns without end", "alice:pa:ss" + std::string(300, '\r') + "\n", "", true},
    };
    for (const loginCase& c : kCases) {
        SCOPED_TRACE(c.what);
        testLog::capture log;
        {
            client dj(m_port);
            dj.send(c.line);
            EXPECT_EQ(c.reply, dj.read(c.reply.empty() ? 1 : c.reply.size(), 5));
            EXPECT_EQ(c.closed, dj.closedWithin(c.closed ? 5 : 0.3));
        }
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        for (const std::string& l : log.lines()) {
            EXPECT_EQ(std::string::npos, l.find("pa:ss")) << l;
            EXPECT_EQ(std::string::npos, l.find("BOBPW")) << l;
        }
    }
}

// Wrong passwords as fast as a client can send them, from ten addresses in
// turn: every one is answered as before, and the log gets about a line a
// second of denials and one of back-offs.
// A login name with control bytes reaches the log escaped, on one line.
TEST_F(djV1Test, aLoginNameReachesTheLogEscaped) {
    // The port's lines before a login share one second: earlier tests in
    // this process must not hold this one back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    testLog::capture log;
    {
        client dj(m_port);
        dj.send(std::string("al\x1b[2J\rice\x07\x80:x\n"));
        EXPECT_EQ(kRefused, dj.read(kRefused.size(), 5));
    }
    ASSERT_TRUE(waitUntil([&] { return log.count("Login denied") > 0; }, 5));
    // (with the count of earlier tests' lines held back, when there were any)
    EXPECT_TRUE(log.contains('W', "[DJPROTOCOLVANTOR] Login denied from al\\x1B[2Jice\\x07\\x80"));
    for (const std::string& l : log.lines())
        for (char c : l) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << l;
}

TEST_F(djV1Test, aFloodOfWrongPasswordsLeavesAFewLinesASecond) {
    testLog::capture log;
    const auto begin = std::chrono::steady_clock::now();
    int attempts = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
        client guess(m_port, "127.0.1." + std::to_string(10 + attempts % 10));
        guess.send("alice:wrong" + std::to_string(attempts) + "\r\n");
        ASSERT_EQ(kRefused, guess.read(kRefused.size(), 5)) << attempts;
        ++attempts;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::size_t most = static_cast<std::size_t>(seconds) + 2;
    EXPECT_GE(attempts, 100);
    EXPECT_LE(log.count("[DJPROTOCOLVANTOR] Login denied from"), most) << attempts << " logins in " << seconds << " s";
    const std::size_t backoffs = log.count("[DJPROTOCOLVANTOR] Logins from 127.0.1.");
    EXPECT_GE(backoffs, 1u);
    EXPECT_LE(backoffs, most);
}

TEST_F(djV1Test, splitHeadersAndContentTypesInAnyCase) {
    struct typeCase {
        const char* header;
        const char* managerType;  // what the decode thread is told
        const char* extension;    // of the recording
    };
    static const typeCase kCases[] = {
        {"Content-Type: audio/mpeg \r\nicy-name:Show\r\n", "mpeg", ".mp3"},
        {"icy-br:128\r\nCONTENT-TYPE:AUDIO/MP3\r\n", "mp3", ".mp3"},
        {"icy-genre:none\r\n", "mpeg", ".mp3"},
        // Only audio types change the type: anything else is still MP3.
        {"Content-Type: application/octet-stream\r\n", "mpeg", ".mp3"},
        {"content-type:audio/mp3\r\ncontent-type:text/html\r\n", "mp3", ".mp3"},
    };
    int n = 0;
    for (const typeCase& c : kCases) {
        SCOPED_TRACE(c.header);
        const std::string audio = "audio-bytes-" + std::to_string(++n);
        {
        client dj(m_port);
        dj.send("alice:pa:ss\r\n");
        ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
        const std::string head = std::string(c.header) + "\r\n";
        for (std::size_t i = 0; i < head.size(); i += 3) {
            dj.send(head.substr(i, 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        dj.send(audio);
        ASSERT_TRUE(waitUntil([&] { return activeType() == std::string("alice/") + c.managerType; }, 5))
            << activeType();
        std::string got;
        ASSERT_TRUE(waitUntil([&] { return (got += ring()).size() >= audio.size(); }, 5));
        EXPECT_EQ(audio, got);
        }
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
        // The recording holds every byte, under a name the DJ cannot steer.
        bool found = false;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
            std::ifstream f(e.path());
            const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (body != audio) continue;
            found = true;
            EXPECT_EQ(c.extension, e.path().extension().string());
            EXPECT_EQ(0u, e.path().filename().string().rfind("alice_", 0)) << e.path();
        }
        EXPECT_TRUE(found);
    }
}

// Only MPEG audio decodes from a live stream here: a DJ of any other type
// would hold the air and play nothing. The protocol has no reply after the
// header, so the connection is closed with a line that names the type.
TEST_F(djV1Test, contentTypesWithoutALiveDecoderAreRefused) {
    static const char* const kTypes[] = {"audio/aacp", "audio/aac", "audio/ogg", "audio/../../x"};
    testLog::capture log;
    for (const char* type : kTypes) {
        SCOPED_TRACE(type);
        {
            client dj(m_port);
            dj.send("alice:pa:ss\r\n");
            ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
            dj.send("icy-name:x\r\nContent-Type: " + std::string(type) + "\r\n\r\nnot-played");
            EXPECT_TRUE(dj.closedWithin(5));
        }
        EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
        EXPECT_TRUE(log.contains("W [DJPROTOCOLVANTOR] No live decoder for content type " + std::string(type) +
                                 " from DJ alice"));
        EXPECT_EQ("", ring());
    }
    // Nothing was recorded either.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
    m_listener->stop();
    m_listener->join();
}

TEST_F(djV1Test, emptyHeaderEndsTheConnection) {
    testLog::capture log;
    client dj(m_port);
    dj.send("alice:pa:ss\r\n");
    ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
    dj.send("\r\n");
    EXPECT_TRUE(dj.closedWithin(5));
    EXPECT_TRUE(waitUntil([&] { return log.contains("E [DJPROTOCOLVANTOR] Empty icy data line"); }, 5));
    EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
}

// What a normal session writes is information, and a refusal says why when
// the password was right: the probe connection that libshout-style clients
// open first is closed without a line, a DJ without an event is refused as any
// other with the reason in the log, and a DJ that closes its stream ends well.
TEST_F(djV1Test, normalSessionsWriteNoFaultsAndRefusalsSayWhy) {
    testLog::capture log;
    {
        client poke(m_port);
        poke.send("!POKE\nicy-name:libshout server poke request\n\n");
        EXPECT_EQ("", poke.read(1, 5));
        EXPECT_TRUE(poke.closedWithin(5));
    }
    {
        client carol(m_port);
        carol.send("carol:carolpw\r\n");
        EXPECT_EQ(kRefused, carol.read(kRefused.size(), 5));
        EXPECT_TRUE(carol.closedWithin(5));
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            return log.contains("W [DJPROTOCOLVANTOR] Login denied from carol: the password is right, but no dj "
                                "calendar event for this DJ is running now");
        },
        5));
    {
        client dj(m_port);
        dj.send("alice:pa:ss\r\n");
        ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
        dj.send("content-type:audio/mpeg\r\n\r\nabc");
        ASSERT_TRUE(waitUntil([&] { return activeType() == "alice/mpeg"; }, 5));
    }
    EXPECT_TRUE(waitUntil([&] { return log.contains("I [DJMGR] DJ `alice' is done."); }, 5));
    EXPECT_TRUE(log.contains("I [DJPROTOCOLVANTOR] Source dropped connection. disconnecting."));
    for (const std::string& l : log.lines()) {
        EXPECT_NE('E', l[0]) << l;
        EXPECT_EQ(std::string::npos, l.find("wrong format")) << l;
    }
}

// The login line, the header and the stream's first bytes in one segment:
// the lines are read without taking a byte of what follows them.
TEST_F(djV1Test, loginHeaderAndStreamInOneSegment) {
    client dj(m_port);
    dj.send("alice:pa:ss\r\nicy-name:x\r\ncontent-type:audio/mpeg\r\n\r\nfirst-stream-bytes");
    EXPECT_EQ(kOK, dj.read(kOK.size(), 5));
    std::string got;
    ASSERT_TRUE(waitUntil([&] { return (got += ring()).size() >= 18; }, 5)) << got;
    EXPECT_EQ("first-stream-bytes", got);
}

// A DJ's header is bounded as its login is: 16 KiB, every byte counted, and
// 10 s from the OK. Past either the DJ is dropped with a line that says why
// and leaves the air, and the drop counts as a failed login of its address.
TEST_F(djV1Test, aHeaderWithoutEndIsDropped) {
    std::string lines;
    while (lines.size() < 40000) lines += "icy-x-" + std::to_string(lines.size()) + ":" + std::string(40, 'y') + "\r\n";
    static const struct {
        const char* what;
        std::string bytes;
    } kCases[] = {{"header lines without end", lines}, {"carriage returns without end", std::string(20000, '\r')}};
    testLog::capture log;
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        {
            client dj(m_port, "127.0.0.2" + std::to_string(n++));
            dj.send("alice:pa:ss\r\n");
            ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
            dj.send(c.bytes);
            EXPECT_TRUE(dj.closedWithin(5));
        }
        EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
        EXPECT_TRUE(waitUntil(
            [&] {
                return log.contains(
                    "W [DJPROTOCOLVANTOR] Header from DJ alice is longer than 16384 bytes, disconnecting");
            },
            5));
        log.clear();
    }
    // A header sent a line at a time, never ended, goes after 10 s (the
    // lines come faster than autodumpsourcetime, 2 s, would drop it).
    client slow(m_port, "127.0.0.29");
    slow.send("alice:pa:ss\r\n");
    ASSERT_EQ(kOK, slow.read(kOK.size(), 5));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
        slow.send("icy-line-" + std::to_string(i) + ":x\r\n");
        closed = slow.closedWithin(0.5);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 13.0);
    EXPECT_TRUE(waitUntil(
        [&] { return log.contains("W [DJPROTOCOLVANTOR] Header from DJ alice not complete after 10 s, disconnecting"); },
        5));
    EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    m_listener->stop();  // before the capture ends
    m_listener->join();
}

// A DJ that keeps sending headers without end from one address is refused
// there like one that keeps guessing its password; others log in as before.
TEST_F(djV1Test, droppedHeadersCountAsFailedLoginsOfTheirAddress) {
    testLog::capture log;
    const char* const kFrom = "127.0.0.31";
    for (int i = 0; i < 5; ++i) {
        client dj(m_port, kFrom);
        dj.send("alice:pa:ss\r\n");
        ASSERT_EQ(kOK, dj.read(kOK.size(), 5)) << i;
        dj.send(std::string(17000, '\r'));
        EXPECT_TRUE(dj.closedWithin(5));
        ASSERT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
    }
    {
        client dj(m_port, kFrom);
        dj.send("alice:pa:ss\r\n");
        EXPECT_EQ(kRefused, dj.read(kRefused.size(), 5));
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            return log.contains("W [DJPROTOCOLVANTOR] Logins from 127.0.0.31 refused for 60 s after 5 failed logins "
                                "within a minute");
        },
        5));
    {
        client other(m_port, "127.0.0.32");
        other.send("alice:pa:ss\r\n");
        EXPECT_EQ(kOK, other.read(kOK.size(), 5));
    }
    // Before the capture ends: the connection's end is logged on the listener's thread.
    m_listener->stop();
    m_listener->join();
}

TEST_F(djV1Test, silentDJIsDroppedAndLoggedOut) {
    testLog::capture log;
    client dj(m_port);
    dj.send("alice:pa:ss\r\n");
    ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
    dj.send("content-type:audio/mpeg\r\n\r\nsome");
    ASSERT_TRUE(waitUntil([&] { return activeType() == "alice/mpeg"; }, 5));
    // autodumpsourcetime is 2 seconds: the DJ is dropped a little after.
    EXPECT_TRUE(dj.closedWithin(10));
    EXPECT_TRUE(log.contains("E [DJPROTOCOLVANTOR] Auto dump timeout receiving stream"));
    EXPECT_FALSE(g_djManager->isDJActive());
    EXPECT_TRUE(log.contains("I [DJMGR] DJ `alice' is done."));
}

TEST_F(djV1Test, secondLoginStopsTheFirstThenTakesOver) {
    client first(m_port);
    first.send("alice:pa:ss\r\n");
    ASSERT_EQ(kOK, first.read(kOK.size(), 5));
    first.send("content-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return activeType() == "alice/mpeg"; }, 5));
    client second(m_port);
    second.send("alice:pa:ss\r\n");
    first.send("x");  // its next continue request is told to stop
    EXPECT_TRUE(first.closedWithin(5));
    EXPECT_EQ(kOK, second.read(kOK.size(), 5));
}

TEST_F(djV1Test, stopEndsConnectionsAndLogsOut) {
    client dj(m_port);
    dj.send("alice:pa:ss\r\n");
    ASSERT_EQ(kOK, dj.read(kOK.size(), 5));
    dj.send("content-type:audio/mpeg\r\n\r\nabc");
    ASSERT_TRUE(waitUntil([&] { return activeType() == "alice/mpeg"; }, 5));
    m_listener->stop();
    m_listener->join();
    m_listener.reset(new Tthread<djConnection<djProtocolVantor>>(0));
    EXPECT_FALSE(g_djManager->isDJActive());
    EXPECT_TRUE(dj.closedWithin(5));
    m_listener->start();
}

TEST_F(djV1Test, standInSourceClient) {
    const std::string file = m_dir.file("show.bin");
    {
        std::ofstream f(file, std::ios::binary);
        for (int i = 0; i < 4000; ++i) f << static_cast<char>(i & 0xff);
    }
    // Left over from an earlier session: the login empties the ring.
    const std::uint8_t stale[] = {'o', 'l', 'd'};
    ASSERT_EQ(3u, g_djAudioFifo->write(stale, 3));
    // The peer logs in on its --port + 1.
    const std::string cmd = "python3 " VT_SOURCE_DIR "/tests/peer/djv1client.py --port " + std::to_string(m_port - 1) +
                            " --login alice --password pa:ss --split --header 'ICY-NAME:My Show' --header "
                            "'Content-type: audio/mpeg' --file " + file + " --rate 20000 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(0, ::pclose(p)) << out;
    EXPECT_NE(std::string::npos, out.find("REPLY b'OK2\\r\\nicy-caps:11\\r\\n\\r\\n'")) << out;
    EXPECT_NE(std::string::npos, out.find("SENT 4000")) << out;
    std::string got;
    EXPECT_TRUE(waitUntil([&] { return (got += ring()).size() >= 4000; }, 5));
    EXPECT_EQ(4000u, got.size());
    std::string sent;
    for (int i = 0; i < 4000; ++i) sent += static_cast<char>(i & 0xff);
    EXPECT_EQ(sent, got) << "only this session's bytes";
    EXPECT_TRUE(waitUntil([&] { return !g_djManager->isDJActive(); }, 5));
}

TEST(djArchiveFileName, safeParts) {
    testFiles::tempDir dir;
    testConfig::loadOptions("djbroadcasts=" + dir.path() + "\ndjfilepattern=\n");
    static const struct {
        const char* name;
        const char* extension;
        const char* file;
    } kCases[] = {
        {"bob", "mp3", "bob_baddatetime.mp3"},
        {"../etc/x", "aac", "_._etc_x_baddatetime.aac"},
        {"a\\b", "sh", "a_b_baddatetime.mp3"},
        {".hidden", "wav", "_hidden_baddatetime.wav"},
    };
    for (const auto& c : kCases) EXPECT_EQ(dir.path() + "/" + c.file, djArchiveFileName(c.name, c.extension));
    djArchive a, b;
    a.open("bob", "mp3");
    b.open("bob", "mp3");
    ASSERT_TRUE(a.isOpen() && b.isOpen());
    EXPECT_EQ(dir.path() + "/bob_baddatetime.mp3", a.path());
    EXPECT_EQ(dir.path() + "/bob_baddatetime-1.mp3", b.path());
    // A link in the recording's place is not followed.
    std::filesystem::create_symlink(dir.file("target"), dir.file("eve_baddatetime.mp3"));
    djArchive c;
    c.open("eve", "mp3");
    EXPECT_NE(dir.path() + "/eve_baddatetime.mp3", c.path());
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
}

TEST(djArchive, patternWithoutDotCountsBeforeTheExtension) {
    // A "." in the folder's name must not be taken for the extension's either.
    testFiles::tempDir top;
    const std::string dir = top.file("rec.d");
    std::filesystem::create_directory(dir);
    testConfig::loadOptions("djbroadcasts=" + dir + "\ndjfilepattern=_show\n");
    djArchive a, b, c;
    a.open("bob", "mp3");
    b.open("bob", "mp3");
    c.open("bob", "mp3");
    ASSERT_TRUE(a.isOpen() && b.isOpen() && c.isOpen());
    EXPECT_EQ(dir + "/bob_showmp3", a.path());
    EXPECT_EQ(dir + "/bob_show-1mp3", b.path());
    EXPECT_EQ(dir + "/bob_show-2mp3", c.path());
}

} // namespace
