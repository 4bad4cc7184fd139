#include "audio/mpegFrameClock.h"

#include <algorithm>
#include <cstring>

#include "audio/mpegAudioHeader.h"

void mpegFrameClock::add(const std::uint8_t* data, std::size_t length) noexcept {
    std::size_t i = 0;
    while (i < length) {
        if (m_skip > 0) {
            const std::size_t take = std::min(m_skip, length - i);
            i += take;
            m_skip -= take;
            continue;
        }
        m_head[m_headBytes++] = data[i++];
        if (m_headBytes < 4) continue;
        const audioFrameInfo frame = parseMPEGAudioHeaderAt(m_head);
        if (frame.valid) {
            m_seconds += static_cast<double>(frame.samples) / frame.sampleRate;
            m_skip = frame.frameBytes - 4;
            m_headBytes = 0;
        } else {
            // Not a header here: try from the next byte.
            std::memmove(m_head, m_head + 1, 3);
            m_headBytes = 3;
        }
    }
}
