// The Flash policy listener on 127.0.0.1: the request and its malformed
// forms, the policy file read for each request, and connections that stall
// or break while the reply goes out.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "inputs/microServer.h"
#include "support/socketTestUtil.h"

namespace {

using socketTest::scopedFd;

const std::string kRequest("<policy-file-request/>\0", 23);
const std::string kPolicy =
    "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n<allow-access-from domain=\"*\" to-ports=\"*\"/>\n"
    "</cross-domain-policy>\n";

// A Flash client: connects, sends, and reads until the server closes.
class flashClient {
public:
    explicit flashClient(int port, int receiveBuffer = 0) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in sa = socketTest::loopback(port);
        EXPECT_EQ(0, ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // Everything the server sends until it closes or seconds pass; closed()
    // tells which.
    std::string readToClose(double seconds) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!m_closed && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
            if (n <= 0)
                m_closed = true;
            else
                out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return m_closed; }
    // Half-closes the sending side: the server reads the end.
    void finishSending() { ::shutdown(m_fd.get(), SHUT_WR); }
    // Closes with a reset instead of the orderly end.
    void reset() {
        const linger l{1, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        m_fd.reset();
    }

private:
    scopedFd m_fd;
    bool m_closed = false;
};

class flashPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { start(""); }
    void TearDown() override { stop(); }

    void start(const std::string& moreOptions) {
        testConfig::loadOptions("flashpolicyfile=" + m_dir.file("crossdomain.xml") + "\n" + moreOptions);
        m_server.reset(new Tthread<flashPolicyServer>(0));
        m_port = m_server->boundPort();
        m_server->start();
    }
    void stop() {
        if (!m_server) return;
        m_server->stop();
        (void)m_server->join();
        m_server.reset();
    }
    void policy(const std::string& bytes) {
        std::ofstream out(m_dir.file("crossdomain.xml"), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // The port lets one line of its clients' making out a second: a case
    // whose line is looked for waits until the last one's second is over.
    void nextSecond() {
        std::this_thread::sleep_until(m_lastLine + std::chrono::milliseconds(1100));
        m_lastLine = std::chrono::steady_clock::now();
    }
    // Waits until the line is logged, at most seconds.
    bool logged(const std::string& line, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!m_log.contains(line)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    testFiles::tempDir m_dir;
    testLog::capture m_log;
    std::unique_ptr<Tthread<flashPolicyServer>> m_server;
    int m_port = 0;
    std::chrono::steady_clock::time_point m_lastLine;
};

TEST_F(flashPolicyTest, requestsAndTheirAnswers) {
    policy(kPolicy);
    struct requestCase {
        const char* what;
        std::string sent;
        std::string reply;  // everything received before the close
        std::string error;  // the error line, empty for none
    };
    static const requestCase cases[] = {
        {"the request", kRequest, kPolicy, ""},
        {"CR and LF before the NUL are dropped", std::string("<policy-file-request/>\r\n\0", 25), kPolicy, ""},
        {"control bytes anywhere are dropped", std::string("<policy-\x01\x7f""file-request/>\0", 25), kPolicy, ""},
        {"a NUL first: an empty request", std::string("\0", 1), "", "E [FLASHPOLICYSERVER] Unknown request "},
        {"another request", std::string("GET / HTTP/1.0\r\n\r\n\0", 19), "",
         "E [FLASHPOLICYSERVER] Unknown request GET / HTTP/1.0"},
        {"the request in other letters", std::string("<POLICY-FILE-REQUEST/>\0", 23), "",
         "E [FLASHPOLICYSERVER] Unknown request <POLICY-FILE-REQUEST/>"},
        {"1024 characters", std::string(1024, 'a') + std::string("\0", 1), "",
         "E [FLASHPOLICYSERVER] Unknown request " + std::string(1024, 'a')},
        {"1025 characters", std::string(1025, 'a'), "", "E [FLASHPOLICYSERVER] Request length has been exceeded"},
        // Every byte before the NUL counts toward the limit, printable or not.
        {"1025 control bytes", std::string(1025, '\x01'), "", "E [FLASHPOLICYSERVER] Request length has been exceeded"},
        {"1024 bytes with the request among them", std::string(1002, '\r') + kRequest, kPolicy, ""},
        {"1025 bytes with the request among them", std::string(1003, '\r') + kRequest, "",
         "E [FLASHPOLICYSERVER] Request length has been exceeded"},
    };
    for (const requestCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error.empty()) nextSecond();
        m_log.clear();
        flashClient client(m_port);
        client.send(c.sent);
        EXPECT_EQ(c.reply, client.readToClose(5));
        EXPECT_TRUE(client.closed());
        if (!c.error.empty()) {
            EXPECT_TRUE(logged(c.error, 5));
            EXPECT_EQ(1u, m_log.countStartingWith("E ")) << m_log.lines().front();
        } else {
            EXPECT_EQ(0u, m_log.countStartingWith("E "));
        }
    }
}

TEST_F(flashPolicyTest, aRequestInPiecesAndTheEndBeforeTheNul) {
    policy(kPolicy);
    flashClient slow(m_port);
    for (const char* piece : {"<policy", "-file-req", "uest/>"}) {
        slow.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    slow.send(std::string("\0", 1));
    EXPECT_EQ(kPolicy, slow.readToClose(5));
    EXPECT_TRUE(slow.closed());

    flashClient leaving(m_port);
    leaving.send("<policy-file-request/>");
    leaving.finishSending();
    EXPECT_EQ("", leaving.readToClose(5));
    EXPECT_TRUE(leaving.closed());
    EXPECT_TRUE(logged("E [FLASHPOLICYSERVER] Remote socket was closed while waiting for request", 5));
}

TEST_F(flashPolicyTest, thePolicyFileIsReadForEveryRequest) {
    static const struct {
        const char* what;
        bool exists;
        std::string content;
        std::string reply;
    } cases[] = {
        {"missing", false, "", ""},
        {"empty", true, "", ""},
        {"present", true, kPolicy, kPolicy},
        {"replaced", true, "<cross-domain-policy/>", "<cross-domain-policy/>"},
        {"with NUL bytes, sent as they are", true, std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reply.empty()) nextSecond();
        m_log.clear();
        if (c.exists)
            policy(c.content);
        else
            ::unlink(m_dir.file("crossdomain.xml").c_str());
        flashClient client(m_port);
        client.send(kRequest);
        EXPECT_EQ(c.reply, client.readToClose(5));
        EXPECT_TRUE(client.closed());
        EXPECT_EQ(c.reply.empty(), logged("E [FLASHPOLICYSERVER] Flash policy file is missing", c.reply.empty() ? 5 : 0));
    }
    // A directory under the file's name is no policy file either.
    ::unlink(m_dir.file("crossdomain.xml").c_str());
    ASSERT_EQ(0, ::mkdir(m_dir.file("crossdomain.xml").c_str(), 0700));
    nextSecond();
    m_log.clear();
    flashClient client(m_port);
    client.send(kRequest);
    EXPECT_EQ("", client.readToClose(5));
    EXPECT_TRUE(logged("E [FLASHPOLICYSERVER] Flash policy file is missing", 5));
}

// Clients that never log in cannot fill the log: bad requests as fast as the
// port takes them give a line a second, the others counted.
TEST_F(flashPolicyTest, aFloodOfBadRequestsGivesALineASecond) {
    policy(kPolicy);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        flashClient client(m_port);
        client.send(std::string("junk\0", 5));
        (void)client.readToClose(5);
        ++sent;
    }
    ASSERT_GT(sent, 20);
    stop();  // its connections' last lines are out
    const std::size_t lines = m_log.countStartingWith("E [FLASHPOLICYSERVER] Unknown request junk");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << sent << " requests";
    EXPECT_TRUE(m_log.contains('E', "more in the last second)"));
}

TEST_F(flashPolicyTest, aClientWithoutItsRequestTenSecondsAfterItsAcceptIsClosed) {
    policy(kPolicy);
    flashClient silent(m_port);
    flashClient partial(m_port);
    const auto begin = std::chrono::steady_clock::now();
    // A byte every half second keeps the request in progress but not the slot.
    for (const char c : std::string("<policy-file-request")) {
        partial.send(std::string(1, c));
        if (partial.readToClose(0.5) != "" || partial.closed()) break;
    }
    EXPECT_EQ("", silent.readToClose(5));
    EXPECT_EQ("", partial.readToClose(5));
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(partial.closed());
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::milliseconds(11000));
    EXPECT_TRUE(logged("W [MICROSERVER] Flash policy port " + std::to_string(m_port) +
                           ": closed 2 connections without a complete request (2 after 10 s, 0 to make room)",
                       5));
}

TEST_F(flashPolicyTest, aReplyThatIsNotReadForTenSecondsEndsTheConnection) {
    // Far more than the socket buffers hold while the client reads nothing.
    policy(std::string(16u << 20, 'p'));
    flashClient client(m_port, 4096);
    client.send(kRequest);
    EXPECT_TRUE(logged("E [FLASHPOLICYSERVER] Timeout while sending reply", 25));
    std::string got = client.readToClose(20);
    EXPECT_TRUE(client.closed());
    EXPECT_LT(got.size(), 16u << 20);
    // Another client is served meanwhile and after.
    policy(kPolicy);
    flashClient next(m_port);
    next.send(kRequest);
    EXPECT_EQ(kPolicy, next.readToClose(5));
}

TEST_F(flashPolicyTest, aClientThatResetsDuringTheReplyEndsItAtOnce) {
    policy(std::string(16u << 20, 'p'));
    flashClient client(m_port, 4096);
    client.send(kRequest);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.reset();
    // Long before the ten seconds without progress.
    EXPECT_TRUE(logged("E [FLASHPOLICYSERVER] Socket error 104", 5) ||
                logged("E [FLASHPOLICYSERVER] Socket error 32", 1));
    EXPECT_EQ(0u, m_log.count("Timeout"));
}

TEST_F(flashPolicyTest, debugLinesNameEveryState) {
    stop();
    start("flashpolicyserverdebug=1\n");
    policy(kPolicy);
    flashClient client(m_port);
    client.send(kRequest);
    EXPECT_EQ(kPolicy, client.readToClose(5));
    stop();  // the protocol objects are gone with the listener
    std::vector<std::string> states = m_log.linesStartingWith("[FLASHPOLICYSERVER] State ");
    // The destructor runs KILL once more.
    EXPECT_EQ((std::vector<std::string>{"D [FLASHPOLICYSERVER] State EMPTY", "D [FLASHPOLICYSERVER] State NEEDREQ",
                                        "D [FLASHPOLICYSERVER] State CHECKREQ",
                                        "D [FLASHPOLICYSERVER] State SENDREPLY",
                                        "D [FLASHPOLICYSERVER] State KILL", "D [FLASHPOLICYSERVER] State KILL"}),
              states);
}

} // namespace
