/*
 * Appends decoded steps to the newest block while the format holds, and tells take when a block is
 * long enough.
 */
#include "audio/pcmBatch.h"

void pcmBatch::putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                      std::uint32_t byteCount) {
    m_bytes += byteCount;
    const std::uint32_t values = byteCount / 2;
    if (values == 0) return;
    if (m_blocks.empty() || m_blocks.back().m_rate != sampleRate || m_blocks.back().m_channels != channels) {
        block fresh;
        fresh.m_rate = sampleRate;
        fresh.m_channels = channels;
        // The extra values leave room for the step that overshoots: 200 ms of 44100 Hz stereo is
        // 17,640 values, plus this step.
        fresh.m_samples.reserve(static_cast<std::size_t>(sampleRate) * channels * m_blockMs / 1000 + values);
        m_blocks.push_back(std::move(fresh));
    }
    std::vector<std::int16_t>& samples = m_blocks.back().m_samples;
    samples.insert(samples.end(), data, data + values);
}

bool pcmBatch::complete(const block& b) const noexcept {
    return b.m_samples.size() * 1000 >= static_cast<std::size_t>(b.m_rate) * b.m_channels * m_blockMs;
}
