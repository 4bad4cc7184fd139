#pragma once
// Counts the play time that a stream of MPEG audio (frames of Layers I to III,
// or AAC in ADTS packets) really carries, frame by frame from the frames' own
// headers, whatever a server's header or an encoder's setting claims about its
// bit rate. Bytes may come in pieces of any size; bytes that are not a frame
// are passed over one at a time until the next frame header. One thread at a
// time.

#include <cstddef>
#include <cstdint>

class mpegFrameClock {
public:
    void add(const std::uint8_t* data, std::size_t length) noexcept;
    // The next byte starts a new stretch (its source dropped bytes): what was
    // gathered of a header, or is left of a frame, is forgotten.
    void restart() noexcept;
    // Seconds of audio in the whole frames' headers read so far.
    double seconds() const noexcept { return m_seconds; }
    // The bytes of those frames, whole, and the bytes passed over as no frame.
    std::uint64_t frameBytes() const noexcept { return m_frameBytes; }
    std::uint64_t looseBytes() const noexcept { return m_looseBytes; }

private:
    void header() noexcept;

    std::uint8_t m_head[7] = {};
    unsigned m_headBytes = 0;  // of a possible header, in m_head
    std::size_t m_skip = 0;    // bytes of the current frame still to pass
    double m_seconds = 0;
    std::uint64_t m_frameBytes = 0;
    std::uint64_t m_looseBytes = 0;
};
