/*
 * Adds up the play time of an MPEG audio or ADTS stream from its frame headers alone. add gathers
 * bytes in m_head, header judges them, and a good header credits its frame at once and sets
 * m_skip, so that the body is passed over unread. Both survive between calls, so a piece may end
 * anywhere in a header or a body.
 */
#include "audio/mpegFrameClock.h"

#include <algorithm>
#include <cstring>

#include "audio/mpegAudioHeader.h"

namespace {

const unsigned kMpegHeaderBytes = 4;
// The block count sits in the seventh byte, so a shorter read cannot give the duration.
const unsigned kAdtsHeaderBytes = 7;
const std::uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

// 12 sync bits, then the layer field that an MPEG audio frame never sets to 00.
bool adtsSync(const std::uint8_t* h) noexcept { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

struct frame {
    bool valid = false;
    std::uint32_t bytes = 0;  // the whole frame
    double seconds = 0;
};

frame adtsFrame(const std::uint8_t* h) noexcept
{
    frame f;
    const unsigned rateIndex = (h[2] >> 2) & 0x0F;
    // The 13-bit length spans three bytes: low bits 00 in h[3], 0x2E in h[4] and 0x7F in h[5] give
    // 368 + 3 = 371.
    const std::uint32_t length = (static_cast<std::uint32_t>(h[3] & 0x03) << 11) |
                                 (static_cast<std::uint32_t>(h[4]) << 3) | (static_cast<std::uint32_t>(h[5]) >> 5);
    // The length includes the header; a smaller one would make the skip in header() wrap around.
    if (rateIndex >= 13 || length < kAdtsHeaderBytes) return f;
    // The field stores the number of blocks less one. One block of 1024 samples at 44100 Hz lasts
    // about 23.2 ms.
    const unsigned blocks = (h[6] & 0x03) + 1u;
    f.valid = true;
    f.bytes = length;
    f.seconds = 1024.0 * blocks / kAdtsRates[rateIndex];
    return f;
}

frame mpegFrame(const std::uint8_t* h) noexcept
{
    frame f;
    const audioFrameInfo info = parseMPEGAudioHeaderAt(h);
    if (!info.valid || info.frameBytes < kMpegHeaderBytes) return f;
    f.valid = true;
    f.bytes = info.frameBytes;
    f.seconds = static_cast<double>(info.samples) / info.sampleRate;
    return f;
}

} // namespace

void mpegFrameClock::add(const std::uint8_t* data, std::size_t length) noexcept
{
    std::size_t i = 0;
    while (i < length) {
        if (m_skip > 0) {
            // A body may outlast the piece: with 400 bytes to skip and 150 left, 250 carry over to
            // the next call.
            const std::size_t take = std::min(m_skip, length - i);
            i += take;
            m_skip -= take;
            continue;
        }
        m_head[m_headBytes++] = data[i++];
        header();
    }
}

void mpegFrameClock::restart() noexcept
{
    // Half-gathered header bytes become loose, while a frame already credited stays counted even
    // if its body was cut short.
    m_looseBytes += m_headBytes;
    m_headBytes = 0;
    m_skip = 0;
}

// Takes the frame whose header is gathered, or passes over leading bytes that
// start none, until it needs more bytes.
void mpegFrameClock::header() noexcept
{
    while (m_headBytes > 0) {
        if (m_head[0] == 0xFF && (m_headBytes < 2 || (m_head[1] & 0xE0) == 0xE0)) {
            // A lone 0xFF is kept, since the next byte may complete the sync.
            if (m_headBytes < 2) return;
            // ADTS is tested first, because its sync also satisfies the looser test above.
            const bool adts = adtsSync(m_head);
            const unsigned need = adts ? kAdtsHeaderBytes : kMpegHeaderBytes;
            if (m_headBytes < need) return;
            const frame f = adts ? adtsFrame(m_head) : mpegFrame(m_head);
            if (f.valid) {
                m_seconds += f.seconds;
                m_frameBytes += f.bytes;
                m_skip = f.bytes - need;
                m_headBytes = 0;
                return;
            }
        }
        // Not a header here: try from the next byte.
        ++m_looseBytes;
        // Drops just one byte, as a real header may start inside the refused ones: FF FF FB 90
        // fails on its bit-rate index, and FF FB 90 stays to await a fourth byte.
        std::memmove(m_head, m_head + 1, m_headBytes - 1);
        --m_headBytes;
    }
}
