// The VU streams and the Flash policy answer of the real program: the
// "/vu.bin" records of what plays, the image stream of "/vumeterleft", and a
// Flash client's policy file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"
#include "common/freePort.h"
#include "common/tempDir.h"

namespace {

// A client of a path whose reply does not end: the GET with the admin
// credentials, then everything that comes.
class streamClient {
public:
    // A failed connect is only recorded here, because gtest's ASSERT macros cannot be used in a
    // constructor; the reads that follow then come up short.
    streamClient(int port, const std::string& pathAndQuery) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        // An empty path sends nothing, which leaves the first bytes to the caller; the Flash test
        // needs this because its request is not HTTP.
        send(pathAndQuery.empty() ? std::string()
                                  : apiTest::getRequest(pathAndQuery,
                                                        apiTest::basicAuth(apiTest::kUser, apiTest::kPassword)));
    }
    ~streamClient() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close the same number twice.
    streamClient(const streamClient&) = delete;
    streamClient& operator=(const streamClient&) = delete;

    void send(const std::string& bytes) {
        if (bytes.empty()) return;
        // One send call must take all the bytes, as there is no loop for a partial send.
        // MSG_NOSIGNAL makes a connection closed by the peer a failed check rather than a SIGPIPE
        // that ends the test program.
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // Reads until at least total bytes came, the server closed, or seconds passed.
    void readUntil(std::size_t total, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The total counts everything held in m_data, including bytes from earlier calls, and one
        // recv may take it well past the total.
        while (m_data.size() < total && !m_closed && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms limit brings a silent connection back to the deadline test, so the wait
            // overruns by little.
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero is the server's orderly close; a receive error is counted as a close too.
            if (n <= 0)
                m_closed = true;
            else
                m_data.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The largest size_t is a total that is never reached, so only the time or a close ends the
    // read.
    void readFor(double seconds) { readUntil(static_cast<std::size_t>(-1), seconds); }
    std::string& data() { return m_data; }
    bool closed() const { return m_closed; }

private:
    int m_fd;
    std::string m_data;
    bool m_closed = false;
};

const std::string kStreamHeader = "HTTP/1.1 200 OK\r\nContent-Type: misc/vt-vu\r\n\r\n";
const std::string kImageHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=wavebounder\r\n";
const std::string kPartStart = "\r\n--wavebounder\r\nContent-Type: image/png\r\n\r\n";

// A playlist of one sine tone at half scale (level about 74) with the
// given channel count.
std::string tonePlaylist(const testFiles::tempDir& media, int channels) {
    const std::string wav = media.file("tone.wav");
    // The 120 s of tone outlast the reads of the tests, so the levels do not fall to silence
    // midway.
    EXPECT_TRUE(systest::shell("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " +
                               systest::shellQuoted(wav) + " synth 120 sine 440 vol 0.5"));
    // The temporary stream is destroyed at the end of this statement, so the list is on disk
    // before the program is started with it.
    std::ofstream(media.file("play.lst")) << wav << "\n";
    return "playlistfile=" + media.file("play.lst") + "\n";
}

TEST(VUMeterSystem, vuBinSendsItsHeaderThenOneRecordEvery250Milliseconds) {
    struct channelCase {
        int channels;
        std::size_t recordBytes;  // 0xA5, left, and right for stereo
    };
    static const channelCase cases[] = {{2, 3}, {1, 2}};
    for (const channelCase& c : cases) {
        SCOPED_TRACE(c.channels);
        testFiles::tempDir media;
        apiTest::coderRun coder(tonePlaylist(media, c.channels));
        ASSERT_TRUE(coder.started()) << coder.failure();
        // Records sent before decoding starts could carry silence and fail the lower level bound
        // below.
        ASSERT_TRUE(coder.waitLog("I [DECODE] Begin decoding", 30)) << coder.failure();
        streamClient client(coder.adminPort(), "/vu.bin?period=250");
        client.readUntil(kStreamHeader.size(), 15);
        ASSERT_EQ(kStreamHeader, client.data().substr(0, kStreamHeader.size())) << coder.failure();
        // Only the header goes: record bytes that arrived in the same recv stay, which keeps the
        // body aligned on a record start.
        client.data().erase(0, kStreamHeader.size());
        client.readFor(4.0);
        EXPECT_FALSE(client.closed());
        std::string body = client.data();
        // Cuts a record still in transit: of 47 stereo bytes, 47 % 3 = 2 are dropped and 15 whole
        // records stay.
        body.resize(body.size() - body.size() % c.recordBytes);
        // 16 records in 4 s; wide margins for a loaded machine.
        const std::size_t records = body.size() / c.recordBytes;
        // The lower bound also keeps the loop below from passing on an empty body.
        EXPECT_GE(records, 8u);
        EXPECT_LE(records, 20u);
        for (std::size_t at = 0; at < body.size(); at += c.recordBytes) {
            // Without the cast, a signed char would turn 0xA5 into -91, which never equals 165.
            EXPECT_EQ(0xA5, static_cast<unsigned char>(body[at])) << "record " << at / c.recordBytes;
            for (std::size_t k = 1; k < c.recordBytes; ++k) {
                const int level = static_cast<unsigned char>(body[at + k]);
                EXPECT_GT(level, 20) << "record " << at / c.recordBytes;
                EXPECT_LE(level, 102) << "record " << at / c.recordBytes;
            }
        }
        EXPECT_EQ(0, coder.stop());
    }
}

TEST(VUMeterSystem, vumeterleftSendsTheImageOfTheLevel) {
    testFiles::tempDir media;
    // Plain words stand in for PNG data, so each part can be compared exactly and names the image
    // that was chosen.
    const std::vector<std::string> images = {"quiet", "middle", "loud"};
    for (std::size_t k = 0; k < images.size(); ++k)
        std::ofstream(media.file("vuimage_" + std::to_string(k) + ".png"), std::ios::binary) << images[k];
    apiTest::coderRun coder(tonePlaylist(media, 2) + "vuimagedirectory=" + media.path() + "/\n");
    ASSERT_TRUE(coder.started()) << coder.failure();
    ASSERT_TRUE(coder.waitLog("I [VUPUSH] 3 VU images loaded for left channel", 30)) << coder.failure();
    ASSERT_TRUE(coder.waitLog("I [DECODE] Begin decoding", 30)) << coder.failure();
    streamClient client(coder.adminPort(), "/vumeterleft");
    client.readFor(2.0);
    // Must be fatal: with fewer bytes than the header, the substr below would throw.
    ASSERT_EQ(kImageHeader, client.data().substr(0, kImageHeader.size())) << coder.failure();
    // A level of about 74 shows the last image, one part every 100 ms.
    const std::string body = client.data().substr(kImageHeader.size());
    ASSERT_EQ(0u, body.find(kPartStart));
    std::vector<std::string> parts;
    // A part is taken only once the next part's start is found, so a last one cut off by the end
    // of the read is left out. The line break before each boundary belongs to kPartStart, which
    // leaves exactly the image bytes.
    for (std::size_t at = 0, next; (next = body.find(kPartStart, at + kPartStart.size())) != std::string::npos; at = next)
        parts.push_back(body.substr(at + kPartStart.size(), next - at - kPartStart.size()));
    EXPECT_GE(parts.size(), 5u);
    for (const std::string& part : parts) EXPECT_EQ("loud", part);
    EXPECT_EQ(0, coder.stop());
}

TEST(VUMeterSystem, aFlashClientGetsThePolicyFileAndTheClose) {
    testFiles::tempDir media;
    const std::string policy = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\"/></cross-domain-policy>";
    std::ofstream(media.file("crossdomain.xml")) << policy;
    const int port = testPorts::freeTcpPort(20000);
    ASSERT_NE(0, port);
    apiTest::coderRun coder("flashpolicyserverport=" + std::to_string(port) + "\nflashpolicyfile=" +
                            media.file("crossdomain.xml") + "\n");
    ASSERT_TRUE(coder.started()) << coder.failure();
    // The policy port is separate from the admin port, and connecting before its thread runs could
    // be refused.
    ASSERT_TRUE(coder.waitLog("I [MAIN] Flash policy server receiver thread starting", 30)) << coder.failure();
    streamClient client(port, "");
    // The explicit length keeps the terminating zero byte: 22 characters and the NUL make 23.
    client.send(std::string("<policy-file-request/>\0", 23));
    // Returns as soon as the server closes, so the 10 s are spent only on failure.
    client.readFor(10);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(policy, client.data());
    EXPECT_EQ(0, coder.stop());
}

} // namespace
