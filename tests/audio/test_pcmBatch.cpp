// The gathering of a track's decoded steps into blocks of a fixed length of audio.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/pcmBatch.h"

namespace {

// Drives a batch through puts and takes and checks which blocks come out, in what format and with
// which samples. Each put is filled with one constant value, so a sample in a delivered block
// tells which put it came from. Blocks are collected through a callback that copies them, which
// lets a test look at them after the take has returned.
struct delivered {
    std::uint32_t rate;
    std::uint32_t channels;
    std::vector<std::int16_t> samples;
};

std::vector<delivered> takeAll(pcmBatch& batch, bool all) {
    std::vector<delivered> out;
    batch.take(all, [&](std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes) {
        // The length arrives in bytes and samples are 16 bits wide, so 6400 bytes make 3200
        // values, both channels counted.
        out.push_back({rate, channels, std::vector<std::int16_t>(data, data + bytes / 2)});
    });
    return out;
}

void put(pcmBatch& batch, std::uint32_t rate, std::uint32_t channels, std::int16_t value, std::uint32_t frames) {
    // One value per channel and frame: 1000 stereo frames give 2000 values, passed on as 4000
    // bytes.
    const std::vector<std::int16_t> step(static_cast<size_t>(frames) * channels, value);
    batch.putPcm(rate, channels, step.data(), static_cast<std::uint32_t>(step.size() * 2));
}

} // namespace

TEST(pcmBatch, aBlockIsHandedOnOnceItHoldsItsLengthOfAudioAndNotBefore) {
    pcmBatch batch(200);  // 200 ms: 1600 frames at 8000 Hz
    put(batch, 8000, 2, 1, 1000);
    EXPECT_TRUE(takeAll(batch, false).empty());
    put(batch, 8000, 2, 2, 599);
    EXPECT_TRUE(takeAll(batch, false).empty());
    // 1000 + 599 leaves the block one frame short of 1600; this single frame completes it.
    put(batch, 8000, 2, 3, 1);
    const std::vector<delivered> got = takeAll(batch, false);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(8000u, got[0].rate);
    EXPECT_EQ(2u, got[0].channels);
    ASSERT_EQ(3200u, got[0].samples.size());
    EXPECT_EQ(1, got[0].samples.front());
    // The first put fills indexes 0 to 1999, so 2000 is the first value of the second.
    EXPECT_EQ(2, got[0].samples[2000]);
    EXPECT_EQ(3, got[0].samples.back());
    EXPECT_TRUE(batch.empty());
    // The count still covers the 1600 stereo frames after they were handed on, though the batch is
    // empty.
    EXPECT_EQ(3200u * 2, batch.bytes());
}

TEST(pcmBatch, aNewFormatStartsANewBlockAndAllHandsOnWhatIsLeft) {
    pcmBatch batch(200);
    put(batch, 8000, 1, 1, 100);
    put(batch, 8000, 2, 2, 100);   // channels change
    put(batch, 16000, 2, 3, 100);  // rate change
    batch.putPcm(16000, 2, nullptr, 0);  // an empty step changes nothing
    // The first two blocks hold only 12.5 ms each, but a format change closed them, so they go out
    // without the flag.
    std::vector<delivered> got = takeAll(batch, false);
    ASSERT_EQ(2u, got.size());  // the last block is still short
    EXPECT_EQ(1u, got[0].channels);
    EXPECT_EQ(100u, got[0].samples.size());
    EXPECT_EQ(2u, got[1].channels);
    EXPECT_EQ(200u, got[1].samples.size());
    got = takeAll(batch, true);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(16000u, got[0].rate);
    EXPECT_EQ(3, got[0].samples.front());
    EXPECT_TRUE(batch.empty());
}

TEST(pcmBatch, aBlockWhoseDeliveryThrowsIsNotHandedAgain) {
    pcmBatch batch(200);
    put(batch, 8000, 1, 1, 100);
    put(batch, 8000, 2, 2, 100);
    int calls = 0;
    EXPECT_THROW(batch.take(true,
                            [&](std::uint32_t, std::uint32_t, const std::int16_t*, std::uint32_t) {
                                ++calls;
                                throw std::runtime_error("setDecodedData unsupported format");
                            }),
                 std::runtime_error);
    EXPECT_EQ(1, calls);
    // The throw ended the take at the mono block, which is gone; the stereo block behind it was
    // kept.
    const std::vector<delivered> rest = takeAll(batch, true);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(2u, rest[0].channels);
}
