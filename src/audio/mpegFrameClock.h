#pragma once
// Counts the play time that a stream of MPEG audio really carries, frame by
// frame from the frames' own headers, whatever a server's header claims about
// its bit rate. Bytes may come in pieces of any size; bytes that are not a
// frame are passed over one at a time until the next frame header. One
// thread at a time.

#include <cstddef>
#include <cstdint>

class mpegFrameClock {
public:
    void add(const std::uint8_t* data, std::size_t length) noexcept;
    // Seconds of audio in the whole frames' headers read so far.
    double seconds() const noexcept { return m_seconds; }

private:
    std::uint8_t m_head[4] = {0, 0, 0, 0};
    unsigned m_headBytes = 0;  // of a possible header, in m_head
    std::size_t m_skip = 0;    // bytes of the current frame still to pass
    double m_seconds = 0;
};
