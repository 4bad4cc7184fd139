// A new connection's first bytes: the ring's bytes before the first frame
// header that the next header follows are dropped, and nothing else.

#include "output/frameStart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/circularBuffer.h"

namespace {

typedef std::vector<std::uint8_t> bytes;

// An MPEG-1 Layer III frame at 128 kbit/s, 44.1 kHz, no padding: 417 bytes.
bytes mpegFrame()
{
    bytes f(417, 0x55);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x90;
    f[3] = 0x64;
    return f;
}

// An ADTS packet (AAC LC, 44.1 kHz, stereo, no CRC) of the given length.
bytes adtsFrame(std::uint32_t length)
{
    bytes f(length, 0x11);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = static_cast<std::uint8_t>((1u << 6) | (4u << 2));
    f[3] = static_cast<std::uint8_t>((2u << 6) | ((length >> 11) & 0x03));
    f[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
    f[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes tail(const bytes& b, std::size_t n) { return bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end()); }

} // namespace

TEST(frameStart, theFirstHeaderThatTheNextOneFollows)
{
    const bytes m = mpegFrame();
    const bytes a = adtsFrame(300);
    // An MPEG-looking header inside the tail whose frame ends on no header.
    bytes falseHeader = tail(m, 200);
    falseHeader[10] = 0xFF;
    falseHeader[11] = 0xFB;
    falseHeader[12] = 0x90;
    falseHeader[13] = 0x64;
    static const struct {
        const char* name;
        bytes data;
        frameStart::search result;
        std::size_t offset;
    } cases[] = {
        {"on a header", m + m, frameStart::found, 0},
        {"a frame's tail first", tail(m, 111) + m + m, frameStart::found, 111},
        {"ADTS", tail(a, 5) + a + a, frameStart::found, 5},
        {"a false header in the tail", falseHeader + m + m, frameStart::found, 200},
        {"the next header not yet there", tail(m, 20) + m, frameStart::needMore, 20},
        {"half a header", tail(m, 3) + bytes{0xFF, 0xFB}, frameStart::needMore, 3},
        {"no frames", bytes(5000, 0x42), frameStart::noFrames, 0},
        {"nothing", bytes(), frameStart::noFrames, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t offset = 9999;
        EXPECT_EQ(c.result, frameStart::firstFrame(c.data.data(), c.data.size(), offset));
        if (c.result == frameStart::found) {
            EXPECT_EQ(c.offset, offset);
        }
    }
}

TEST(frameStart, theRingLosesOnlyTheBytesBeforeTheFirstFrame)
{
    const bytes m = mpegFrame();
    encoderOutputBuffer ring(65536);
    unsigned seen = 0;
    // Too few bytes to tell: nothing goes, and the caller learns how many it saw.
    const bytes start = tail(m, 50) + bytes(m.begin(), m.begin() + 100);
    ring.write(start.data(), static_cast<unsigned>(start.size()));
    EXPECT_FALSE(frameStart::dropToFrame(ring, seen));
    EXPECT_EQ(150u, seen);
    EXPECT_EQ(150u, ring.fill());
    // The rest of the frame and the next one arrive.
    const bytes more = bytes(m.begin() + 100, m.end()) + m;
    ring.write(more.data(), static_cast<unsigned>(more.size()));
    EXPECT_TRUE(frameStart::dropToFrame(ring, seen));
    bytes out(ring.fill());
    ring.read(out.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(m + m, out);

    // A window's worth without frames goes as it is.
    const bytes noise(frameStart::kSearchBytes, 0x42);
    ring.write(noise.data(), static_cast<unsigned>(noise.size()));
    EXPECT_TRUE(frameStart::dropToFrame(ring, seen));
    EXPECT_EQ(noise.size(), ring.fill());
}
