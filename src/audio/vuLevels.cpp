/*
 * Averages the absolute samples of each channel, maps that mean to a logarithmic level and passes
 * the result to up to two receivers. The receivers sit in atomic pointers, so installing one and
 * publishing a block need no lock.
 */
#include "audio/vuLevels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

std::atomic<vuLevelReceiver*> s_imageReceiver{nullptr};
std::atomic<vuLevelReceiver*> s_streamReceiver{nullptr};

} // namespace

// The scale spans four units of natural logarithm below 0.9 x full scale. A mean of 29491 gives 99
// and the largest, 32768, gives 102 (ln 1.111 x 10 = 1.05, then 41.05 x 2.5 = 102.6, cut). Means
// up to about 540 give 0.
int vuLevelOfMean(std::int64_t mean) noexcept {
    const double x = static_cast<double>(mean) / 29491.2; // 0.9 x full scale
    if (!(x > 0.0)) return 0;
    const double level = (10.0 * std::log(x) + 40.0) * 100.0 / 40.0;
    return level < 0.0 ? 0 : static_cast<int>(level);
}

vuLevels computeVULevels(int channels, const std::int16_t* samples, std::size_t count) noexcept {
    vuLevels levels;
    if (count == 0 || samples == nullptr) return levels;
    if (channels == 1) {
        std::int64_t sum = 0;
        // Taken in 32 bits, -32768 gives 32768, which a 16-bit value cannot hold.
        for (std::size_t i = 0; i < count; ++i) sum += std::abs(static_cast<std::int32_t>(samples[i]));
        levels.left = vuLevelOfMean(sum / static_cast<std::int64_t>(count));
        return levels;
    }
    const std::size_t n = count / 2;
    if (n == 0) return levels; // a lone sample is no pair
    std::int64_t sumLeft = 0;
    std::int64_t sumRight = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t a = std::abs(static_cast<std::int32_t>(samples[i]));
        if (i % 2 == 0)
            sumLeft += a;
        else
            sumRight += a;
    }
    levels.left = vuLevelOfMean(sumLeft / static_cast<std::int64_t>(n));
    levels.right = vuLevelOfMean(sumRight / static_cast<std::int64_t>(n));
    return levels;
}

void setVUImageReceiver(vuLevelReceiver* receiver) noexcept { s_imageReceiver.store(receiver); }
void setVUStreamReceiver(vuLevelReceiver* receiver) noexcept { s_streamReceiver.store(receiver); }

void publishVULevels(int channels, const std::int16_t* samples, std::size_t count) {
    const vuLevels levels = computeVULevels(channels, samples, count);
    // Each pointer is loaded once, so the test and the call see the same receiver.
    if (vuLevelReceiver* image = s_imageReceiver.load()) image->setLevels(levels.left, levels.right);
    if (vuLevelReceiver* stream = s_streamReceiver.load())
        stream->setLevels(levels.left, channels == 2 ? levels.right : -1);
}
