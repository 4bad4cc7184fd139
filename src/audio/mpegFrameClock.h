#pragma once
// Counts the play time that a stream of MPEG audio (frames of Layers I to III,
// or AAC in ADTS packets) really carries, frame by frame from the frames' own
// headers, whatever a server's header or an encoder's setting claims about its
// bit rate. Bytes may come in pieces of any size; the frames are found as
// mpegFrameSync finds them, so a stream joined mid-frame, junk or a false
// header costs no real frame. A frame counts once it is whole. One thread at a
// time.

#include <cstddef>
#include <cstdint>

#include "audio/mpegFrameSync.h"

class mpegFrameClock {
public:
    mpegFrameClock() : m_sync(true) {}

    void add(const std::uint8_t* data, std::size_t length) noexcept { m_sync.add(data, length, m_count); }
    // The next byte starts a new stretch (its source dropped bytes): what was
    // gathered of a frame is no frame, and the next header is searched afresh.
    void restart() noexcept { m_sync.restart(m_count); }
    // Seconds of audio in the whole frames found so far.
    double seconds() const noexcept { return m_count.m_seconds; }
    // The bytes of those frames, and the bytes passed over as no frame; the
    // bytes of a frame not yet whole (or not yet confirmed) are in neither.
    std::uint64_t frameBytes() const noexcept { return m_count.m_frameBytes; }
    std::uint64_t looseBytes() const noexcept { return m_count.m_looseBytes; }

private:
    struct counter final : mpegFrameSync::receiver {
        void frameFound(const mpegFrameSync::frame& f) override {
            m_seconds += static_cast<double>(f.samples) / f.sampleRate;
            m_frameBytes += f.bytes;
        }
        void looseBytes(const std::uint8_t*, std::size_t n) override { m_looseBytes += n; }

        double m_seconds = 0;
        std::uint64_t m_frameBytes = 0;
        std::uint64_t m_looseBytes = 0;
    };

    mpegFrameSync m_sync;
    counter m_count;
};
