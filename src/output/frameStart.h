#pragma once
// A new server connection starts on a frame header: the encoder's ring was
// emptied at the login, and what the encoder writes next may begin inside a
// frame (LAME hands out a frame's last bytes after its header, a full ring
// loses its oldest bytes mid-frame). A server, or a listener's player joining
// there, would get that tail first. One sender thread per ring.

#include <cstddef>
#include <cstdint>

class encoderOutputBuffer;

namespace frameStart {

enum search { found, needMore, noFrames };

// The first frame header (MPEG audio or ADTS) in data whose frame is followed
// by the next header where it ends (audio/mpegFrameSync): found (at offset),
// needMore (data ends before that can be told) or noFrames.
search firstFrame(const std::uint8_t* data, std::size_t length, std::size_t& offset);

// The most a sender looks at: what the resync may hold before it decides.
// A ring holding this much without a frame is sent as it is.
constexpr unsigned kSearchBytes = 16384;

// Drops the ring's bytes before its first frame header. True when the ring
// now starts on one, or holds kSearchBytes without any (then nothing is
// dropped); false while it holds too few bytes to tell: seen is then the
// fill looked at, so that the caller can wait for more.
bool dropToFrame(encoderOutputBuffer& ring, unsigned& seen);

} // namespace frameStart
