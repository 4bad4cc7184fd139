#pragma once
// VU levels of a PCM block and the two places they are handed to: the VU
// image pushers and the VU byte streams of the application control. Until
// the VU meter installs its receivers, the levels go nowhere.

#include <cstddef>
#include <cstdint>

// Per channel 0 to 102; mono gives its level as left and 0 as right.
struct vuLevels {
    int left = 0;
    int right = 0;
};

// samples: count interleaved 16-bit values; channels 1 is mono, any other
// count is taken as left/right pairs. An empty block gives 0 and 0.
vuLevels computeVULevels(int channels, const std::int16_t* samples, std::size_t count) noexcept;

// The level of one channel from its mean absolute sample.
int vuLevelOfMean(std::int64_t mean) noexcept;

class vuLevelReceiver {
public:
    virtual ~vuLevelReceiver() = default;
    // Called on the thread that delivers PCM (the decode thread), for every
    // block, outside the distribution buffer's lock; must not block. A
    // negative level means "no such channel".
    virtual void setLevels(int left, int right) = 0;
};

// Install (or, with null, remove) the receivers; not owned. A receiver is
// removed before it is destroyed, and only while no block is being
// delivered (after the decode thread has ended).
void setVUImageReceiver(vuLevelReceiver* receiver) noexcept;
void setVUStreamReceiver(vuLevelReceiver* receiver) noexcept;

// Levels of one delivered block to the receivers: both levels to the image
// receiver; to the stream receiver the right level only for stereo, -1 else.
void publishVULevels(int channels, const std::int16_t* samples, std::size_t count);
