// VU levels of a block and their hand-over to the VU receivers.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/vuLevels.h"

// Checks the path from samples to meter: a mean absolute sample becomes a level, a block becomes a
// left and right level, and publishing hands these to the installed receivers. The scale is
// logarithmic, so doubling the mean from 5000 to 10000 and again to 20000 adds 17 and then 18. It
// is not capped at 100: full scale gives 102.
TEST(vuLevels, levelOfTheMeanAbsoluteSample) {
    static const struct {
        std::int64_t mean;
        int level;
    } cases[] = {
        {0, 0}, {1, 0}, {540, 0}, {1000, 15}, {5000, 55}, {10000, 72}, {20000, 90}, {29492, 100}, {32768, 102},
    };
    for (const auto& c : cases) EXPECT_EQ(c.level, vuLevelOfMean(c.mean)) << "mean " << c.mean;
}

TEST(vuLevels, monoStereoAndEmptyBlocks) {
    // The signed mean of these samples is 0, so the level 15 can only come from their absolute
    // values.
    const std::vector<std::int16_t> mono = {1000, -1000, 1000, -1000};
    vuLevels m = computeVULevels(1, mono.data(), mono.size());
    EXPECT_EQ(15, m.left);
    EXPECT_EQ(0, m.right);

    const std::vector<std::int16_t> stereo = {5000, -20000, -5000, 20000};
    vuLevels s = computeVULevels(2, stereo.data(), stereo.size());
    EXPECT_EQ(55, s.left);
    EXPECT_EQ(90, s.right);

    // Nothing to measure gives 0, never a division by zero or NaN.
    for (int channels : {1, 2}) {
        vuLevels e = computeVULevels(channels, stereo.data(), 0);
        EXPECT_EQ(0, e.left);
        EXPECT_EQ(0, e.right);
    }
    // One sample is less than a stereo frame, so neither side has anything to average.
    vuLevels lone = computeVULevels(2, stereo.data(), 1);
    EXPECT_EQ(0, lone.left);
    EXPECT_EQ(0, lone.right);

    // Sums of a long full-scale block exceed 32 bits.
    const std::vector<std::int16_t> loud(1 << 20, -32768);
    vuLevels l = computeVULevels(2, loud.data(), loud.size());
    EXPECT_EQ(102, l.left);
    EXPECT_EQ(102, l.right);
}

namespace {
struct recorder : vuLevelReceiver {
    std::vector<std::pair<int, int>> calls;
    void setLevels(int left, int right) override { calls.emplace_back(left, right); }
};
} // namespace

TEST(vuLevels, receiversGetLevelsOnlyWhileInstalled) {
    const std::vector<std::int16_t> block = {10000, 1000, 10000, 1000};
    publishVULevels(2, block.data(), block.size()); // nobody listens: nothing happens
    recorder image, stream;
    setVUImageReceiver(&image);
    setVUStreamReceiver(&stream);
    publishVULevels(2, block.data(), block.size());
    // Read as mono, the same block averages (10000 + 1000) / 2 = 5500, level 58. The missing right
    // side reaches the image receiver as 0 and the stream receiver as -1.
    publishVULevels(1, block.data(), block.size());
    // Both receivers are locals, so they are taken out before they go out of scope. The publish
    // that follows must add no call.
    setVUImageReceiver(nullptr);
    setVUStreamReceiver(nullptr);
    publishVULevels(2, block.data(), block.size());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{72, 15}, {58, 0}}), image.calls);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{72, 15}, {58, -1}}), stream.calls);
}
