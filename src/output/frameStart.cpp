#include "output/frameStart.h"

#include <vector>

#include "audio/mpegFrameSync.h"
#include "support/circularBuffer.h"

namespace frameStart {

namespace {

// Counts the loose bytes before the first frame the resync confirms.
struct firstFrameFinder final : mpegFrameSync::receiver {
    void frameFound(const mpegFrameSync::frame&) override { m_found = true; }
    void looseBytes(const std::uint8_t*, std::size_t n) override
    {
        if (!m_found) m_before += n;
    }
    bool m_found = false;
    std::size_t m_before = 0;
};

} // namespace

search firstFrame(const std::uint8_t* data, std::size_t length, std::size_t& offset)
{
    // The decoders' own resync: a header counts only with the next one where its frame ends.
    mpegFrameSync sync(true);
    firstFrameFinder finder;
    sync.add(data, length, finder);
    if (finder.m_found) {
        offset = finder.m_before;
        return found;
    }
    // Bytes held: a header not yet confirmed, or a frame not yet whole.
    return sync.held() > 0 ? needMore : noFrames;
}

bool dropToFrame(encoderOutputBuffer& ring, unsigned& seen)
{
    std::vector<std::uint8_t> head(kSearchBytes);
    seen = ring.peek(head.data(), kSearchBytes);
    std::size_t offset = 0;
    switch (firstFrame(head.data(), seen, offset)) {
    case found:
        ring.discard(static_cast<unsigned>(offset));
        return true;
    case needMore:
    case noFrames:
        // A whole window without two frames in a row is no stream of frames: it goes as it is.
        return seen >= kSearchBytes;
    }
    return true;
}

} // namespace frameStart
