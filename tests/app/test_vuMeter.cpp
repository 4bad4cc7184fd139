// The VU meter's image streams and byte streams on real loopback sockets:
// what a client receives, how levels choose images and records, the limits,
// clients that do not read, and the shutdown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/vuMeter.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "support/socketTestUtil.h"

namespace {

using socketTest::scopedFd;

// The tests drive VUPush and vuMeterStream over connected socket pairs and check the exact bytes a
// client receives. A connection gives its server descriptor to the meter and keeps the client end,
// which a peer reads into one growing string. Helpers then cut that string into image parts or
// fixed-size records and compare them with the expected bytes. Streams run alongside the test, so
// checks wait with deadlines or accept a range of counts. The vuMeterStream functions are static
// and share their state between tests, so that fixture enables them before each test and shuts
// them down after it.
const std::string kImageHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=wavebounder\r\n";
const std::string kStreamHeader = "HTTP/1.1 200 OK\r\nContent-Type: misc/vt-vu\r\n\r\n";

// The leading line break does two jobs: after kImageHeader, which ends with a single line break,
// it makes the blank line that closes the HTTP header, and between parts it ends the image before.
// Counting it as part of the start lets completeParts return exactly the bytes of the image file.
std::string partStart(const std::string& mimeType) {
    return "\r\n--wavebounder\r\nContent-Type: " + mimeType + "\r\n\r\n";
}

// The client's end of a stream: what arrived, and whether the server closed.
class peer {
public:
    // The descriptor is only borrowed: the connection that owns it must outlive the reads, and a
    // peer must not read after its connection's client end was reset.
    explicit peer(int fd) : m_fd(fd) {}
    // Reads until at least total bytes arrived in all, the server closed, or
    // seconds passed.
    void readUntil(std::size_t total, double seconds) {
        // The deadline is checked between reads of at most 20 ms, so a silent server delays the
        // return only slightly past it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (m_data.size() < total && !m_closed && std::chrono::steady_clock::now() < end) readSome(20);
    }
    // Reads everything that comes within seconds.
    void readFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!m_closed && std::chrono::steady_clock::now() < end) readSome(20);
    }
    // True when the server closed within seconds (reading what comes first).
    bool closedWithin(double seconds) {
        // The largest size_t can't be reached, so only a close or the deadline ends this read.
        readUntil(static_cast<std::size_t>(-1), seconds);
        return m_closed;
    }
    // The reference is writable so that a test can drop filler bytes from the front before it
    // parses the stream.
    std::string& data() { return m_data; }
    bool closed() const { return m_closed; }

private:
    void readSome(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout or a failed poll changes nothing; the calling loop tries again until its own
        // deadline.
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed by the server.
        if (n <= 0) {
            m_closed = true;
            return;
        }
        m_data.append(buf, static_cast<std::size_t>(n));
    }

    int m_fd;
    std::string m_data;
    bool m_closed = false;
};

// A connected loopback pair: the server end goes to the VU meter, the client
// end stays here.
struct connection {
    connection() { EXPECT_TRUE(socketTest::connectedPair(client, server)); }
    // Ownership leaves the connection here, so a test that needs the server end itself, as for
    // fillUp, must use it before the hand-over.
    int handOver() { return server.release(); }
    scopedFd client;
    scopedFd server;
};

// Fills the socket's buffers until a send would block, so that the next
// writer must wait for the reader; the count of bytes written.
std::size_t fillUp(int fd) {
    // Without O_NONBLOCK the last send would wait for a reader that isn't reading yet, and the
    // loop would not end. The flag isn't taken back, so the descriptor is handed over in this
    // mode.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string junk(65536, 'j');
    std::size_t total = 0;
    for (;;) {
        // MSG_NOSIGNAL makes a broken connection an error result instead of a SIGPIPE that would
        // end the test program.
        const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        // A send may take only part of the block, so the count adds what was accepted. Callers use
        // it as the exact offset where the server's own bytes begin.
        total += static_cast<std::size_t>(n);
    }
    EXPECT_GT(total, 0u);
    return total;
}

// The complete image parts of a multipart body (those another part follows).
std::vector<std::string> completeParts(const std::string& body, const std::string& start) {
    std::vector<std::string> parts;
    std::size_t at = body.find(start);
    while (at != std::string::npos) {
        const std::size_t next = body.find(start, at + start.size());
        // The newest part has no known end until the next start arrives, so it is left out. A body
        // of start, A, start, B, start, C gives A and B.
        if (next == std::string::npos) break;
        parts.push_back(body.substr(at + start.size(), next - at - start.size()));
        // The start that ends one part also opens the next, so the search goes on from it and not
        // from behind it.
        at = next;
    }
    return parts;
}

std::string image(int k) {
    // The zero byte and 0xff show that images travel as binary data. Length and filler also depend
    // on k: image 0 has 6 + 300 = 306 bytes filled with 'a', image 1 has 606 filled with 'b', so a
    // mix-up or a cut can't pass the comparison.
    std::string bytes = "IMG" + std::to_string(k) + std::string(1, '\0') + "\xff";
    bytes += std::string(static_cast<std::size_t>(300 * (k + 1)), static_cast<char>('a' + k));
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream closes when the function returns, so the file is complete before a VUPush loads
    // it.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class VUPushTest : public ::testing::Test {
protected:
    // Images vuimage_0 to vuimage_(count-1) in the temp folder.
    std::string images(int count) {
        // A later call with a larger count rewrites the first files and adds the rest, which the
        // reload test uses to go from one image to four.
        for (int k = 0; k < count; ++k) writeFile(m_dir.file("vuimage_" + std::to_string(k) + ".png"), image(k));
        return m_dir.path() + "/";
    }

    // Reads until n parts follow the ones there are now; the parts after the
    // first two of them (which may have been built before a level change).
    std::vector<std::string> freshParts(peer& p, const std::string& start, std::size_t n) {
        // The count is taken at the call, so a level change must come before it. With 5 complete
        // parts and n = 2, the wait is for 9; parts 6 and 7 are skipped, and 8 and 9 are returned.
        const std::size_t before = completeParts(p.data(), start).size();
        std::vector<std::string> parts;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && !p.closed()) {
            parts = completeParts(p.data(), start);
            if (parts.size() >= before + 2 + n) break;
            p.readFor(0.05);
        }
        // Too few parts, after the deadline or a close, give an empty list, which fails the
        // caller's comparison instead of reading past the end.
        if (parts.size() < before + 2 + n) return {};
        return std::vector<std::string>(parts.begin() + static_cast<long>(before + 2),
                                        parts.begin() + static_cast<long>(before + 2 + n));
    }

    testFiles::tempDir m_dir;
    testLog::capture m_log;
};

TEST_F(VUPushTest, levelsChooseTheImagesOfEachChannel) {
    VUPush push(images(3), "png", "image/png");
    EXPECT_TRUE(m_log.contains("I [VUPUSH] 3 VU images loaded for left channel"));
    EXPECT_TRUE(m_log.contains("I [VUPUSH] 3 VU images loaded for right channel"));
    connection left, right;
    push.attachLeft(left.handOver());
    push.attachRight(right.handOver());
    peer l(left.client.get()), r(right.client.get());
    const std::string start = partStart("image/png");
    // The first part must follow the header directly, so both are compared as one string from the
    // very first byte.
    l.readUntil(kImageHeader.size() + start.size(), 5);
    r.readUntil(kImageHeader.size() + start.size(), 5);
    ASSERT_EQ(kImageHeader + start, l.data().substr(0, kImageHeader.size() + start.size()));
    ASSERT_EQ(kImageHeader + start, r.data().substr(0, kImageHeader.size() + start.size()));

    // From the image count up every level shows the last image; negative
    // levels count as 0.
    static const struct {
        int left, right;
        int leftImage, rightImage;
    } cases[] = {
        {0, 2, 0, 2}, {1, 0, 1, 0}, {2, 1, 2, 1}, {3, 102, 2, 2}, {-7, -1, 0, 0},
    };
    // The cases run one after another on the same two connections, so each must replace the levels
    // before it. Different values left and right would reveal swapped channels.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.right));
        push.setLevels(c.left, c.right);
        EXPECT_EQ((std::vector<std::string>{image(c.leftImage), image(c.leftImage)}), freshParts(l, start, 2));
        EXPECT_EQ((std::vector<std::string>{image(c.rightImage), image(c.rightImage)}), freshParts(r, start, 2));
    }
    EXPECT_FALSE(l.closed());
}

// Loading stops at the missing vuimage_2.png, so level 50 shows image 1, the last one loaded,
// although vuimage_3.png exists.
TEST_F(VUPushTest, imagesAreLoadedUpToTheFirstMissingNumber) {
    const std::string dir = images(2);
    writeFile(m_dir.file("vuimage_3.png"), image(3));  // after the gap: not loaded
    writeFile(m_dir.file("vuimage_2.gif"), image(2));  // another suffix
    VUPush push(dir, "png", "image/png");
    EXPECT_TRUE(m_log.contains("I [VUPUSH] 2 VU images loaded for left channel"));
    connection c;
    push.attachLeft(c.handOver());
    push.setLevels(50, 50);
    peer p(c.client.get());
    p.readUntil(kImageHeader.size(), 5);
    EXPECT_EQ((std::vector<std::string>{image(1), image(1)}), freshParts(p, partStart("image/png"), 2));
}

// Not even the HTTP header goes out when there is nothing to show, yet the connection stays open.
TEST_F(VUPushTest, withoutImagesNothingIsSent) {
    VUPush push(m_dir.path() + "/", "png", "image/png");
    EXPECT_TRUE(m_log.contains("I [VUPUSH] 0 VU images loaded for left channel"));
    connection c;
    push.attachLeft(c.handOver());
    push.setLevels(60, 60);
    peer p(c.client.get());
    p.readFor(0.6);
    EXPECT_EQ("", p.data());
    EXPECT_FALSE(p.closed());
}

TEST_F(VUPushTest, aLongMimeTypeCutsTheLargestImageAtTheBufferEnd) {
    // The send buffer holds the largest image and 200 bytes; the boundary and
    // part header take 35 of them besides the MIME type.
    const std::string mime = "image/" + std::string(174, 'x');  // 180 characters
    // Image 0 has 306 bytes, so the buffer holds 506. The part start takes 35 + 180 = 215, which
    // leaves 291 for the image: its last 15 bytes are cut.
    writeFile(m_dir.file("vuimage_0.png"), image(0));
    VUPush push(m_dir.path() + "/", "png", mime);
    connection c;
    push.attachLeft(c.handOver());
    peer p(c.client.get());
    p.readUntil(kImageHeader.size(), 5);
    const std::string whole = image(0);
    EXPECT_EQ((std::vector<std::string>{whole.substr(0, whole.size() - 15), whole.substr(0, whole.size() - 15)}),
              freshParts(p, partStart(mime), 2));
}

// A channel serves one client at a time: the second attach ends the first. After a detach the same
// object still takes new clients.
TEST_F(VUPushTest, aNewClientDetachAndReloadCloseTheClientsBefore) {
    const std::string dir = images(1);
    VUPush push(dir, "png", "image/png");
    connection first, second;
    push.attachLeft(first.handOver());
    peer p1(first.client.get());
    // Waiting for the header makes sure that the client is being served when the next attach
    // replaces it.
    p1.readUntil(kImageHeader.size(), 5);
    push.attachLeft(second.handOver());
    EXPECT_TRUE(p1.closedWithin(5));
    peer p2(second.client.get());
    p2.readUntil(kImageHeader.size(), 5);
    EXPECT_EQ(kImageHeader, p2.data().substr(0, kImageHeader.size()));

    push.detach();
    EXPECT_TRUE(p2.closedWithin(5));

    connection third;
    push.attachRight(third.handOver());
    peer p3(third.client.get());
    p3.readUntil(kImageHeader.size(), 5);
    ASSERT_EQ(kImageHeader, p3.data().substr(0, kImageHeader.size()));
    // The new files only lie on disk until reload reads them. Clearing the log then leaves just
    // the lines that reload writes.
    images(4);
    m_log.clear();
    push.reload(dir, "png", "image/png");
    EXPECT_TRUE(p3.closedWithin(5));
    EXPECT_TRUE(m_log.contains("I [VUPUSH] 4 VU images loaded for right channel"));
}

TEST_F(VUPushTest, aClientThatDoesNotReadIsWaitedForAndHoldsUpNobody) {
    VUPush push(images(3), "png", "image/png");
    connection slow, other;
    // The buffers must be filled before the hand-over, so that already the header finds no room.
    const std::size_t junk = fillUp(slow.server.get());
    push.attachLeft(slow.handOver());
    push.attachRight(other.handOver());
    // The decode thread's hand-over goes on while the left client's socket is
    // full, and so does the right channel's stream.
    auto levels = std::async(std::launch::async, [&push] {
        for (int i = 0; i < 20000; ++i) push.setLevels(2, 1);
    });
    // A setLevels that waited for the full socket would show here as a timeout. The future is
    // declared after push, so its destructor, which waits for the task, runs while push still
    // exists.
    ASSERT_EQ(std::future_status::ready, levels.wait_for(std::chrono::seconds(30)));
    peer o(other.client.get());
    EXPECT_EQ((std::vector<std::string>{image(1), image(1)}), freshParts(o, partStart("image/png"), 2));

    peer s(slow.client.get());
    s.readUntil(junk + kImageHeader.size(), 10);
    // The minimum turns the equality into a check for at least this many bytes, since more of the
    // stream may have arrived already.
    ASSERT_EQ(junk + kImageHeader.size(), std::min(s.data().size(), junk + kImageHeader.size()));
    EXPECT_EQ(kImageHeader, s.data().substr(junk, kImageHeader.size()));
    // With the filler gone the string starts at the header. Nothing of the stream may be lost
    // while it waited: the header has to come right behind the last filler byte.
    s.data().erase(0, junk);
    EXPECT_EQ((std::vector<std::string>{image(2), image(2)}), freshParts(s, partStart("image/png"), 2));
    EXPECT_FALSE(m_log.contains('I', "[VUPUSH] Socket error"));
}

TEST_F(VUPushTest, aClientThatLeavesIsClosed) {
    VUPush push(images(1), "png", "image/png");
    connection c;
    push.attachLeft(c.handOver());
    peer p(c.client.get());
    p.readUntil(kImageHeader.size(), 5);
    // Closing the client end shows up on the server side only some time later, so the log line is
    // polled for.
    c.client.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_log.contains("I [VUPUSH] Socket error") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(m_log.contains("I [VUPUSH] Socket error"));
}

class vuMeterStreamTest : public ::testing::Test {
protected:
    void SetUp() override { vuMeterStream::enable(); }
    // The shutdown ends streams that a test left running, and the enable restores the accepting
    // state. Both happen while m_log still exists, since members are destroyed after TearDown.
    void TearDown() override {
        vuMeterStream::shutdown();
        vuMeterStream::enable();
    }

    testLog::capture m_log;
};

// The records after the header, checked byte by byte against one record.
std::size_t recordsAfterHeader(const std::string& data, const std::string& record) {
    // Without the header the result is 0, which also fails the callers that expect a least number
    // of records.
    if (data.compare(0, kStreamHeader.size(), kStreamHeader) != 0) {
        ADD_FAILURE() << "no header";
        return 0;
    }
    const std::string body = data.substr(kStreamHeader.size());
    std::size_t n = 0;
    for (std::size_t at = 0; at + record.size() <= body.size(); at += record.size(), ++n)
        EXPECT_EQ(record, body.substr(at, record.size())) << "record " << n;
    // A rest shorter than a record is a failure too, so a caller whose read may stop inside a
    // record must trim the data first.
    EXPECT_EQ(0u, body.size() % record.size());
    return n;
}

TEST_F(vuMeterStreamTest, recordsFollowTheHeaderOncePerPeriod) {
    struct recordCase {
        const char* what;
        int left, right;
        std::string record;
    };
    // Each record is 0xA5 and one byte per level: 10 and 20 become 0x0A and 0x14. A right level of
    // -1 leaves its byte out, so mono 102 is 0xA5 0x66. The explicit lengths fix the size of each
    // record.
    static const recordCase cases[] = {
        {"stereo", 10, 20, std::string("\xA5\x0A\x14", 3)},
        {"mono", 102, -1, std::string("\xA5\x66", 2)},
    };
    for (const recordCase& c : cases) {
        SCOPED_TRACE(c.what);
        connection conn;
        vuMeterStream::start(250, conn.handOver());
        // One call is enough for the whole read: the stream repeats the last levels every period.
        // A stereo record left from the case before would fail the mono comparison.
        vuMeterStream::setLevels(c.left, c.right);
        peer p(conn.client.get());
        p.readUntil(kStreamHeader.size(), 5);
        p.readFor(3.0);
        // 12 records in 3 s at one per 250 ms; wide margins for a loaded machine.
        const std::size_t n = recordsAfterHeader(p.data(), c.record);
        EXPECT_GE(n, 6u);
        EXPECT_LE(n, 16u);
    }
}

TEST_F(vuMeterStreamTest, noLevelsNoRecords) {
    connection conn;
    vuMeterStream::start(20, conn.handOver());
    peer p(conn.client.get());
    p.readFor(0.5);
    EXPECT_EQ(kStreamHeader, p.data());
    // With both levels at -1 there is nothing to report and no record is sent, unlike a right
    // level of -1 alone, which means mono.
    vuMeterStream::setLevels(-1, -1);
    p.readFor(0.3);
    EXPECT_EQ(kStreamHeader, p.data());
}

TEST_F(vuMeterStreamTest, shortPeriodsAreRaisedToTheLeast) {
    static const int periods[] = {0, -5, 1};
    for (int period : periods) {
        SCOPED_TRACE(period);
        connection conn;
        vuMeterStream::start(period, conn.handOver());
        vuMeterStream::setLevels(1, 2);
        peer p(conn.client.get());
        p.readUntil(kStreamHeader.size(), 5);
        p.readFor(1.0);
        // At most 50 a second at 20 ms; without a least period, thousands.
        const std::size_t n = recordsAfterHeader(p.data(), std::string("\xA5\x01\x02", 3));
        EXPECT_GE(n, 10u);
        EXPECT_LE(n, 60u);
    }
}

TEST_F(vuMeterStreamTest, atMost32ClientsAtOnce) {
    std::vector<std::unique_ptr<connection>> conns;
    for (std::size_t i = 0; i < vuMeterStream::maxClients; ++i) {
        conns.emplace_back(new connection);
        vuMeterStream::start(1000, conns.back()->handOver());
    }
    EXPECT_EQ(32u, vuMeterStream::clients());
    connection extra;
    vuMeterStream::start(1000, extra.handOver());
    peer e(extra.client.get());
    // The client over the limit is closed without a header, and the 32 running streams stay.
    EXPECT_TRUE(e.closedWithin(5));
    EXPECT_EQ("", e.data());
    EXPECT_TRUE(m_log.contains("W [VUMETERSTREAM] Could not start vuMeter stream because 32 streams are running already"));
    EXPECT_EQ(32u, vuMeterStream::clients());

    // each has had its header before the shutdown ends it
    std::vector<std::unique_ptr<peer>> peers;
    for (auto& c : conns) {
        peers.emplace_back(new peer(c->client.get()));
        peers.back()->readUntil(kStreamHeader.size(), 5);
    }
    vuMeterStream::shutdown();
    // The count is 0 as soon as shutdown returns, without any waiting in the test.
    EXPECT_EQ(0u, vuMeterStream::clients());
    for (auto& p : peers) {
        EXPECT_TRUE(p->closedWithin(5));
        EXPECT_EQ(kStreamHeader, p->data().substr(0, kStreamHeader.size()));
    }
}

// A shutdown lasts until enable is called: a start in between closes its socket without sending a
// header.
TEST_F(vuMeterStreamTest, betweenShutdownAndEnableClientsAreClosedAtOnce) {
    vuMeterStream::shutdown();
    connection refused;
    vuMeterStream::start(100, refused.handOver());
    peer r(refused.client.get());
    EXPECT_TRUE(r.closedWithin(5));
    EXPECT_EQ("", r.data());
    EXPECT_EQ(0u, vuMeterStream::clients());

    vuMeterStream::enable();
    connection accepted;
    vuMeterStream::start(100, accepted.handOver());
    peer a(accepted.client.get());
    a.readUntil(kStreamHeader.size(), 5);
    EXPECT_EQ(kStreamHeader, a.data());
    EXPECT_FALSE(a.closed());
}

TEST_F(vuMeterStreamTest, aClientThatDoesNotReadIsWaitedForAndHoldsUpNobody) {
    connection slow, other;
    const std::size_t junk = fillUp(slow.server.get());
    vuMeterStream::start(20, slow.handOver());
    vuMeterStream::start(20, other.handOver());
    // The decode thread's hand-over never waits for the full socket.
    auto levels = std::async(std::launch::async, [] {
        // The future keeps a blocked call from hanging the test unnoticed: the wait below fails
        // after 30 seconds.
        for (int i = 0; i < 20000; ++i) vuMeterStream::setLevels(7, 9);
    });
    ASSERT_EQ(std::future_status::ready, levels.wait_for(std::chrono::seconds(30)));
    peer o(other.client.get());
    o.readUntil(kStreamHeader.size(), 5);
    o.readFor(1.0);
    EXPECT_GE(recordsAfterHeader(o.data(), std::string("\xA5\x07\x09", 3)), 10u);
    EXPECT_EQ(2u, vuMeterStream::clients());

    peer s(slow.client.get());
    // Three bytes past the header make one full stereo record, so the stream is known to have
    // resumed behind the filler.
    s.readUntil(junk + kStreamHeader.size() + 3, 10);
    ASSERT_GE(s.data().size(), junk + kStreamHeader.size() + 3);
    EXPECT_EQ(std::string(junk, 'j'), s.data().substr(0, junk));
    s.data().erase(0, junk);
    s.readFor(0.3);
    // The read may end inside a record. With 3k + 1 bytes after the header the last one is
    // dropped, because recordsAfterHeader accepts whole records only. The size check above keeps
    // the subtraction from going below zero.
    s.data().resize(s.data().size() - (s.data().size() - kStreamHeader.size()) % 3);
    EXPECT_GE(recordsAfterHeader(s.data(), std::string("\xA5\x07\x09", 3)), 1u);
    EXPECT_FALSE(m_log.contains('W', "[VUMETERSTREAM] Socket error"));
}

TEST_F(vuMeterStreamTest, aClientThatLeavesEndsAndIsReaped) {
    connection leaving;
    vuMeterStream::start(20, leaving.handOver());
    // The levels give the stream records to send after the client has left.
    vuMeterStream::setLevels(3, 4);
    peer p(leaving.client.get());
    p.readUntil(kStreamHeader.size(), 5);
    leaving.client.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_log.contains("W [VUMETERSTREAM] Socket error") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(m_log.contains("W [VUMETERSTREAM] Socket error"));
    // The next start deletes the finished client.
    connection next;
    vuMeterStream::start(100, next.handOver());
    // Only the new client counts: the one that left was removed by this start, not when its socket
    // failed.
    EXPECT_EQ(1u, vuMeterStream::clients());
}

TEST_F(vuMeterStreamTest, theLevelHandOverReachesTheStreams) {
    connection conn;
    vuMeterStream::start(20, conn.handOver());
    // Levels given through the receiver object must arrive like those of a direct setLevels call.
    // Mono 90 is 0x5A, and the four bytes expected below are two such records in a row.
    vuMeterStream::levelReceiver().setLevels(90, -1);
    peer p(conn.client.get());
    p.readUntil(kStreamHeader.size() + 4, 5);
    EXPECT_EQ(kStreamHeader + std::string("\xA5\x5A\xA5\x5A", 4), p.data().substr(0, kStreamHeader.size() + 4));
}

} // namespace
