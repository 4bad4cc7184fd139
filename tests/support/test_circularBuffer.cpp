/*
 * Checks the byte ring and its encoder variant by comparing what is written with what comes back.
 * The simple tests cover clipping to free space and fill, the step from the end of the storage to
 * its start, and the raw calls made under the ring's lock. A derived ring starts the counters
 * close to 2^32, and a random run compares it with a deque as the reference. A producer thread
 * against a reading loop checks order under concurrency, and the encoder tests cover the stored
 * rate and the dropping of old bytes.
 */
#include "support/circularBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

// Lets a test start the free-running counters next to their 2^32 wrap.
class presetRing : public circularBuffer {
public:
    // The tests count on the ring still being empty after the preset, whatever the count, so it
    // has to happen before the first write.
    presetRing(unsigned size, std::uint32_t count) : circularBuffer(size) { presetCounters(count); }
};

// Neighbouring bytes differ by 7 modulo 256, so values repeat only after 256 bytes and a shifted
// or swapped piece does not match. The seed tells two blocks apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST(circularBuffer, writesAndReadsAreClippedToFreeSpaceAndFill) {
    circularBuffer ring(16);
    EXPECT_EQ(ring.size(), 16u);
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.freeSpace(), 16u);

    std::uint8_t out[32] = {};
    EXPECT_EQ(ring.read(out, sizeof out), 0u); // empty: nothing copied
    EXPECT_EQ(out[0], 0);

    const auto in = pattern(20, 1);
    EXPECT_EQ(ring.write(in.data(), 10), 10u);
    EXPECT_EQ(ring.write(in.data() + 10, 10), 6u); // only the free space is taken
    EXPECT_EQ(ring.fill(), 16u);
    EXPECT_EQ(ring.freeSpace(), 0u);
    EXPECT_EQ(ring.write(in.data(), 1), 0u); // full

    EXPECT_EQ(ring.read(out, 4), 4u);
    // The request is larger than the room left in the array; it stays within bounds because just
    // 12 bytes are unread.
    EXPECT_EQ(ring.read(out + 4, 100), 12u); // only the unread bytes
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 16), std::vector<std::uint8_t>(in.begin(), in.begin() + 16));
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.write(in.data(), 0), 0u);
    EXPECT_EQ(ring.read(out, 0), 0u);
}

TEST(circularBuffer, writeAcrossTheEndOfStorageContinuesAtItsStart) {
    circularBuffer ring(16);
    std::uint8_t out[16];
    const auto first = pattern(12, 3);
    ASSERT_EQ(ring.write(first.data(), 12), 12u);
    ASSERT_EQ(ring.read(out, 12), 12u);
    const auto second = pattern(14, 90); // positions 12..15, then 0..9
    ASSERT_EQ(ring.write(second.data(), 14), 14u);
    EXPECT_EQ(ring.fill(), 14u);
    EXPECT_EQ(ring.freeSpace(), 2u);
    // This takes positions 12 to 14; the next read takes 15 and then 0 to 9.
    EXPECT_EQ(ring.read(out, 3), 3u);   // a read that stops before the end
    EXPECT_EQ(ring.read(out + 3, 11), 11u);  // and one that crosses it
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 14), second);
}

// Random writes and reads against a plain queue, starting with the counters
// at various distances from 2^32, so that they wrap during the run.
TEST(circularBuffer, countersWrapPast32BitsWithFillAndPositionsIntact) {
    static const std::uint32_t starts[] = {
        0u,
        0xFFFFFFFFu - 5u,   // wraps within the first few bytes
        0x100000000ull - 256u,  // wraps exactly at a storage boundary
        0xFFFFFFFFu - 1000u,
        0x7FFFFFFFu - 3u,   // the signed boundary is no boundary here
    };
    for (std::uint32_t start : starts) {
        presetRing ring(256, start);
        std::deque<std::uint8_t> model;
        // Seeding with the start value makes each run repeat the same sequence, so a failure can
        // be reproduced from the start printed with it.
        std::mt19937 rng(start);
        std::uint8_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Lengths run from 0 to 299, so empty requests and ones larger than the 256-byte ring
            // both occur.
            std::vector<std::uint8_t> buf(rng() % 300);
            if (rng() % 2) {
                for (auto& b : buf) b = next++;
                const unsigned n = ring.write(buf.data(), static_cast<unsigned>(buf.size()));
                ASSERT_EQ(n, std::min<std::size_t>(buf.size(), 256 - model.size())) << start;
                model.insert(model.end(), buf.begin(), buf.begin() + n);
                // If next was 10 and 30 of 50 bytes were taken, the loop left it at 60 and this
                // sets it back to 40. The byte stream thus goes on without a gap after a clipped
                // write.
                next = static_cast<std::uint8_t>(next - (buf.size() - n)); // untaken bytes are written again
            } else {
                const unsigned n = ring.read(buf.data(), static_cast<unsigned>(buf.size()));
                ASSERT_EQ(n, std::min<std::size_t>(buf.size(), model.size())) << start;
                for (unsigned i = 0; i < n; ++i) {
                    ASSERT_EQ(buf[i], model.front()) << start << " step " << step;
                    model.pop_front();
                }
            }
            // Compared after each step and not just at the end, so that an error is caught at the
            // operation that caused it, also right after the counters wrap.
            ASSERT_EQ(ring.fill(), model.size()) << start;
            ASSERT_EQ(ring.freeSpace(), 256 - model.size()) << start;
        }
    }
}

TEST(circularBuffer, clearDropsUnreadBytes) {
    // The counters start 16 below 2^32, so the 40 bytes carry the write counter past the wrap
    // before clear is called.
    presetRing ring(64, 0xFFFFFFF0u);
    const auto old = pattern(40, 5);
    ASSERT_EQ(ring.write(old.data(), 40), 40u);
    ring.clear();
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.freeSpace(), 64u);
    std::uint8_t out[64];
    EXPECT_EQ(ring.read(out, 64), 0u);
    const auto fresh = pattern(64, 200);
    // A full-size write right after clear must fit and come back unmixed, which would fail if old
    // bytes still took up space.
    ASSERT_EQ(ring.write(fresh.data(), 64), 64u);
    ASSERT_EQ(ring.read(out, 64), 64u);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 64), fresh);
}

TEST(circularBuffer, peekLeavesTheBytesAndDiscardDropsTheOldest) {
    presetRing ring(16, 0xFFFFFFF8u);  // across the storage's end and the counters' wrap
    const std::vector<std::uint8_t> in = pattern(12, 1);
    ASSERT_EQ(ring.write(in.data(), 12), 12u);
    std::vector<std::uint8_t> seen(16, 0);
    // Asking for more than the fill copies 12 bytes and leaves the last four of the vector
    // untouched.
    EXPECT_EQ(ring.peek(seen.data(), 16), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(seen.begin(), seen.begin() + 12), in);
    EXPECT_EQ(ring.fill(), 12u);
    EXPECT_EQ(ring.discard(5), 5u);
    EXPECT_EQ(ring.fill(), 7u);
    std::vector<std::uint8_t> out(7, 0);
    EXPECT_EQ(ring.read(out.data(), 7), 7u);
    // The five discarded bytes were the oldest, so reading goes on at the sixth.
    EXPECT_EQ(out, std::vector<std::uint8_t>(in.begin() + 5, in.end()));
    EXPECT_EQ(ring.discard(3), 0u);
}

TEST(circularBuffer, atLeastHalfFullAtTheHalfOf262144) {
    circularBuffer ring(262144);
    // One byte short of half of 262144. The single byte written next makes it exactly 131072,
    // which must already count as half full.
    std::vector<std::uint8_t> block(131071, 0x55);
    ASSERT_EQ(ring.write(block.data(), 131071), 131071u);
    EXPECT_FALSE(ring.atLeastHalfFull());
    ASSERT_EQ(ring.write(block.data(), 1), 1u);
    EXPECT_EQ(ring.fill(), 131072u);
    EXPECT_TRUE(ring.atLeastHalfFull());
}

TEST(circularBuffer, rawFormsUnderTheRingLock) {
    circularBuffer ring(8);
    const auto in = pattern(8, 9);
    {
        // The guard holds the lock for the whole group of raw calls and lets go at the end of the
        // block, before the ordinary read below.
        stackLock guard(ring.ringLock());
        EXPECT_EQ(ring.rawFreeSpace(), 8u);
        // The sizes passed to the raw calls stay within what is there: 6 of 8 free bytes, then 4
        // of 6 unread, then 6 into the 6 free again.
        ring.rawWrite(in.data(), 6);
        EXPECT_EQ(ring.rawFill(), 6u);
        std::uint8_t out[4];
        ring.rawRead(out, 4);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), std::vector<std::uint8_t>(in.begin(), in.begin() + 4));
        ring.rawWrite(in.data(), 6);  // wraps
        EXPECT_EQ(ring.rawFill(), 8u);
        EXPECT_EQ(ring.rawFreeSpace(), 0u);
    }
    std::uint8_t out[8];
    EXPECT_EQ(ring.read(out, 8), 8u);
    // Two bytes of the first write were left, so the second write begins at index 2.
    EXPECT_EQ(out[0], in[4]);
    EXPECT_EQ(out[2], in[0]);
}

TEST(circularBuffer, oneProducerOneConsumerKeepEveryByteInOrder) {
    circularBuffer ring(4096);
    const std::size_t total = 2u << 20;
    // Written and read by the consuming thread alone, so it needs no synchronisation.
    bool ok = true;
    std::thread producer([&] {
        std::vector<std::uint8_t> buf(1500);
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min(buf.size(), total - sent);
            // A period of 251 does not divide the ring size: 4096 leaves a remainder of 80, so a
            // stale byte from one lap earlier differs from the expected one.
            for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((sent + i) % 251);
            std::size_t done = 0;
            while (done < n) {
                // A nearly full ring takes part of the block, so the next attempt starts after the
                // bytes already taken.
                done += ring.write(buf.data() + done, static_cast<unsigned>(n - done));
                if (done < n) std::this_thread::yield();
            }
            sent += n;
        }
    });
    std::vector<std::uint8_t> buf(1000);
    std::size_t received = 0;
    while (received < total) {
        const unsigned n = ring.read(buf.data(), static_cast<unsigned>(buf.size()));
        // After a mismatch the comparing stops but the reading goes on; otherwise the producer
        // would wait for space and the join below would not return.
        for (unsigned i = 0; i < n && ok; ++i)
            if (buf[i] != static_cast<std::uint8_t>((received + i) % 251)) ok = false;
        received += n;
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ring.fill(), 0u);
}

TEST(encoderOutputBuffer, startsUnmeasuredAndKeepsTheRate) {
    encoderOutputBuffer out(262144);
    // A rate of -1 marks a ring whose rate has not been set yet.
    EXPECT_EQ(out.measuredRate(), -1.0);
    EXPECT_EQ(out.size(), 262144u);
    EXPECT_EQ(out.fill(), 0u);
    out.setMeasuredRate(128000.5);
    // An exact comparison works because 128000.5 has an exact binary form and comes back
    // unchanged.
    EXPECT_EQ(out.measuredRate(), 128000.5);
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(out.write(bytes, 3), 3u); // the ring works beside the rate
    EXPECT_EQ(out.fill(), 3u);
}

} // namespace

TEST(encoderOutputBuffer, aWriteThatDoesNotFitDropsTheOldestBytes) {
    // Whatever exceeds the 16 places is dropped from the front: 3 + 20 bytes lose 7, the three old
    // ones and the first four new ones. A write of 40 into an empty ring loses its own first 24.
    static const struct {
        unsigned before;  // bytes written and left unread first
        unsigned write;
        unsigned dropped;
    } cases[] = {
        {0, 10, 0}, {10, 6, 0}, {10, 7, 1}, {16, 5, 5}, {3, 20, 7}, {0, 40, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + "+" + std::to_string(c.write));
        encoderOutputBuffer ring(16);
        const std::vector<std::uint8_t> old = pattern(c.before, 1), fresh = pattern(c.write, 100);
        ASSERT_EQ(c.before, ring.write(old.data(), c.before));
        EXPECT_EQ(c.dropped, ring.writeDroppingOldest(fresh.data(), c.write));
        // The ring is new in each round, so its running total equals the result of the single
        // call.
        EXPECT_EQ(c.dropped, ring.droppedBytes());
        // What is left: the newest bytes in order, the written ones last.
        std::vector<std::uint8_t> all(old);
        all.insert(all.end(), fresh.begin(), fresh.end());
        const std::size_t kept = all.size() - c.dropped;
        ASSERT_EQ(kept, ring.fill());
        std::vector<std::uint8_t> out(kept);
        ASSERT_EQ(kept, ring.read(out.data(), static_cast<unsigned>(kept)));
        EXPECT_EQ(std::vector<std::uint8_t>(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()), out);
    }
}
