// The version-1 stream's own rules, without a server: the header block, the
// content type, the pacing credit, the limit on a server that stops reading
// and the check that tells a slow reader from a hiccup.

#include <stdexcept>
#include <string>
#include <vector>

#include "output/vantorStream.h"
#include "outputTestSupport.h"
#include "support/uniString.h"

using namespace outtest;

namespace {
// Only the tests that build a vantorStream need the stall manager this fixture provides; the
// others call the protocol rules directly.
class vantorStreamObject : public stallManagerFixture {};
} // namespace

TEST(vantorHeaderBlock, carriesTheStationOptionsTypePrebufferAndBitRate)
{
    // With no options set, the text fields fall back to N/A and public to 0.
    g_config.reset();
    EXPECT_EQ("icy-name:N/A\r\nicy-genre:N/A\r\nicy-url:http://www.example.com/\r\nicy-irc:N/A\r\nicy-icq:N/A\r\n"
              "icy-aim:N/A\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\nicy-prebuffer:64000\r\nicy-br:128\r\n\r\n",
              vantorProtocol::headerBlock("mp3", 128000));

    loadOptions("streamtitle=Test Radio\ngenre=Jazz\nstreamurl=http://radio.test/\nirc=#radio\nicq=123\naim=radioaim\n"
                "public=1");
    // The prebuffer is four seconds of audio in bytes: 96000 / 8 * 4 = 48000. icy-br is the rate
    // in whole kbit/s.
    EXPECT_EQ("icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-url:http://radio.test/\r\nicy-irc:#radio\r\nicy-icq:123\r\n"
              "icy-aim:radioaim\r\nicy-pub:1\r\ncontent-type:audio/aacp\r\nicy-prebuffer:48000\r\nicy-br:96\r\n\r\n",
              vantorProtocol::headerBlock("aacp", 96000));
    g_config.reset();
}

TEST(vantorHeaderBlock, contentTypeAndNumbersFollowTheEndpoint)
{
    // The last row fixes the order of the divisions: 56999 / 8 = 7124, times 4 is 28496, whereas
    // 56999 / 2 would give 28499.
    static const struct {
        const char* encoder;
        int bitRate;
        const char* type;
        const char* prebuffer;
        const char* br;
    } cases[] = {
        {"mp3", 128000, "mpeg", "icy-prebuffer:64000", "icy-br:128"},
        {"mpeg", 96000, "mpeg", "icy-prebuffer:48000", "icy-br:96"},
        {"aacp", 64000, "aacp", "icy-prebuffer:32000", "icy-br:64"},
        {"mp3", 56999, "mpeg", "icy-prebuffer:28496", "icy-br:56"},  // integer arithmetic throughout
    };
    g_config.reset();
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, vantorProtocol::contentSubtype(c.encoder));
        const std::string block = vantorProtocol::headerBlock(c.encoder, c.bitRate);
        // The line breaks in the search text make it match a whole line and not part of one; the
        // doubled break after icy-br also proves that it is the last line.
        EXPECT_NE(std::string::npos, block.find(std::string("\r\ncontent-type:audio/") + c.type + "\r\n"));
        EXPECT_NE(std::string::npos, block.find(std::string("\r\n") + c.prebuffer + "\r\n"));
        EXPECT_NE(std::string::npos, block.find(std::string("\r\n") + c.br + "\r\n\r\n"));
    }
}

TEST(vantorPacing, aServerMayRefuseBytesForLessThanTheRingsAudio)
{
    // The limit is half the time the ring can hold, at most 5000 ms. For 320000 bit/s, 262144
    // bytes last 6553 ms, so the limit is 3276; for 128000 half would be 8192, so the cap applies.
    static const struct {
        int bitRate;
        int limitMs;
    } cases[] = {
        {128000, 5000},    // the ring holds 16.4 s: the 5 s cap
        {320000, 3276},    // 6.55 s: half of it
        {419430, 2500},
        {2000000, 524},
        {8000, 5000},
    };
    for (const auto& c : cases) {
        const int limit = vantorProtocol::sendBlockLimitMs(c.bitRate, 262144);
        EXPECT_EQ(c.limitMs, limit) << c.bitRate;
        // Worked out in floating point from the ring size, independently of the function's integer
        // result: the sender must give up before a full ring's worth of audio has built up.
        EXPECT_LT(limit, 262144.0 * 8000.0 / c.bitRate);
    }
}

// One step of a stream's life as the slow-reader check sees it.
struct slowStep {
    // The check is handed its time and never reads a clock, so these cases run without waiting.
    std::int64_t nowMs;
    std::uint64_t backlog;
    std::uint64_t sent;  // what the socket took since the step before
    bool full;           // the socket refused bytes since the step before
    const char* reason;  // the disconnect's reason, or null: not too slow
};

TEST(vantorSlowReader, onlyABacklogAboveTheMarkForMoreThanFiveSecondsWithAFullSocketIsTooSlow)
{
    // 128 kbit/s: 16,000 B/s; the mark is three seconds of it.
    const std::uint64_t mark = vantorProtocol::backlogMarkBytes(128000);
    ASSERT_EQ(48000u, mark);
    static const struct {
        const char* name;
        std::vector<slowStep> steps;
    } cases[] = {
        {"a backlog at the mark is healthy", {{0, 48000, 0, true, nullptr}, {9000, 48000, 0, true, nullptr}}},
        {"a reader at 75 % is dropped after five seconds over the mark",
         {{1000, 48001, 0, false, nullptr},
          {4000, 60000, 36000, true, nullptr},
          {6000, 66000, 24000, true, nullptr},
          {7000, 70000, 12000, true, "the server reads 12000 B/s of 16000 B/s"}}},
        {"a hiccup shorter than the limit is forgiven",
         {{0, 50000, 0, true, nullptr}, {4900, 90000, 0, true, nullptr}, {5000, 1000, 80000, false, nullptr},
          {9000, 50000, 0, true, nullptr}, {13000, 50000, 0, true, nullptr}}},
        {"a backlog the socket never refused is the encoder's, not the server's",
         {{0, 90000, 0, false, nullptr}, {8000, 90000, 128000, false, nullptr}}},
        {"a server that takes nothing reads 0 B/s",
         {{0, 60000, 0, false, nullptr}, {100, 60000, 0, true, nullptr}, {5100, 60000, 0, true, "the server reads 0 B/s of 16000 B/s"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantorProtocol::slowReaderCheck check(128000);
        for (const slowStep& s : c.steps) {
            // The bytes and the refusal belong to the interval before this step, so they are
            // reported before the verdict is asked for. In the 75 % case the count starts at 1000;
            // at 6000 exactly five seconds have passed, which is not yet too long. At 7000 the
            // socket has taken 36000 + 24000 + 12000 = 72000 bytes in six seconds, which is 12000
            // B/s.
            check.sent(s.sent);
            if (s.full) check.socketFull();
            std::string reason;
            EXPECT_EQ(s.reason != nullptr, check.tooSlow(s.nowMs, s.backlog, reason)) << s.nowMs;
            // The reason must also stay empty while there is no verdict.
            EXPECT_EQ(s.reason ? s.reason : "", reason) << s.nowMs;
        }
    }
}

TEST(vantorSlowReader, aResetStartsTheCountOver)
{
    vantorProtocol::slowReaderCheck check(128000);
    std::string reason;
    check.socketFull();
    EXPECT_FALSE(check.tooSlow(0, 100000, reason));
    check.reset();  // a new connection: the five seconds start again
    check.socketFull();
    // Without the reset this would be 5500 ms after the first step and already too slow. The count
    // now starts here, so 10000 is 4500 ms in and 10501 is 5001 ms in, just over the limit.
    EXPECT_FALSE(check.tooSlow(5500, 100000, reason));
    check.socketFull();
    EXPECT_FALSE(check.tooSlow(10000, 100000, reason));
    check.socketFull();
    EXPECT_TRUE(check.tooSlow(10501, 100000, reason));
    // After a verdict the count starts over too.
    check.socketFull();
    // Although 9499 ms have passed since the verdict, this step only begins a new count.
    EXPECT_FALSE(check.tooSlow(20000, 100000, reason));
}

TEST_F(vantorStreamObject, startsDisconnectedAndHasNoSpecialFiles)
{
    encoderOutputBuffer ring(262144);
    // The object is built but never started as a thread, so no connection is tried.
    vantorStream s("127.0.0.1", 8000, "pw", 128000, "mp3", &ring);
    EXPECT_EQ("Vantor 1.0", s.protocolName());
    EXPECT_EQ("Disconnected", s.status());
    EXPECT_EQ(0u, s.bytesSent());
    // A position of 0 means the prefix starts with this text; the size check below then requires
    // something after its nine characters.
    EXPECT_EQ(0u, s.logPrefix().find("[STREAM] "));
    EXPECT_GT(s.logPrefix().size(), 9u);
    // Building the stream is enough to register it with the stall manager.
    EXPECT_EQ(1, g_broadcastStallManager->registeredCount());
    try {
        s.relaySpecialFile(nullptr, uniString::utf8("backup.mp3"), 0);
        // Reached only if the call returns without throwing.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Internal error. Vantor 1.0 does not support special file relays", e.what());
    }
    EXPECT_THROW(s.clearSpecialFiles(1), std::runtime_error);
}
