#pragma once
// A playlist track's decoded steps gathered into blocks of a fixed length of
// audio before they go to the encoders. An encoder handed a fifth of a second
// at once wakes once for it and encodes it in one go, where 23 ms steps would
// wake it, and the decode thread, for each. Every block still reaches every
// encoder before the next (the decode thread delivers one and waits), and the
// road runs up to a second ahead of the clock anyway, so nothing plays later.
//
// Threads: the decode thread alone, as the sink of the decoder it runs.

#include <cstdint>
#include <vector>

#include "audio/abstractDecoder.h"

class pcmBatch final : public pcmSink {
public:
    // A block is complete once it holds blockMs of audio at its own format.
    explicit pcmBatch(unsigned blockMs) noexcept : m_blockMs(blockMs) {}

    // Appends the step; a step of another rate or channel count starts a new block,
    // which leaves the one before it complete. Empty steps are dropped.
    void putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount) override;

    // Hands deliver(rate, channels, data, bytes) each complete block, oldest first, or with
    // all every block held. A block is removed before it is handed on, so one whose delivery
    // throws is not handed again.
    template <typename Deliver>
    void take(bool all, Deliver deliver);

    // Bytes handed in so far, whatever became of them.
    std::uint64_t bytes() const noexcept { return m_bytes; }
    bool empty() const noexcept { return m_blocks.empty(); }
    // Drops every block held.
    void clear() noexcept { m_blocks.clear(); }

private:
    struct block {
        std::uint32_t m_rate = 0;
        std::uint32_t m_channels = 0;
        std::vector<std::int16_t> m_samples;
    };
    bool complete(const block& b) const noexcept;

    const unsigned m_blockMs;
    std::vector<block> m_blocks;  // nearly always one; two after a change of format
    std::uint64_t m_bytes = 0;
};

template <typename Deliver>
void pcmBatch::take(bool all, Deliver deliver) {
    while (!m_blocks.empty() && (all || m_blocks.size() > 1 || complete(m_blocks.front()))) {
        block next = std::move(m_blocks.front());
        m_blocks.erase(m_blocks.begin());
        deliver(next.m_rate, next.m_channels, next.m_samples.data(),
                static_cast<std::uint32_t>(next.m_samples.size() * 2));
    }
}
