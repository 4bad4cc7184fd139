/*
 * Sorts a byte stream into frames and loose bytes through one fixed window. add copies input in
 * and runs scan, which works forward from the window's start, hands what it has decided to the
 * receiver and moves the undecided rest to the front for the next call. Between calls m_inStep,
 * m_lastKind and m_last carry what the next header is judged by. finish scans once more without
 * waiting for bytes, then restart gives up what is still held.
 */
#include "audio/mpegFrameSync.h"

#include <cstring>

#include "audio/mpegAudioHeader.h"
#include "platform/adtsHeader.h"

namespace {

const std::size_t kMpegHeaderBytes = 4;
// A window this large always holds the longest frame (an ADTS packet of 8191 bytes) and the
// header after it, so a full window always lets the scan decide on its first byte.
const std::size_t kCapacity = 2 * mpegFrameSync::kMostHeld;

std::size_t headerBytes(mpegFrameSync::kind type) {
    return type == mpegFrameSync::kind::adts ? kAdtsHeaderBytes : kMpegHeaderBytes;
}

// The fields an MPEG audio stream keeps from frame to frame: version and layer, the rate,
// and whether it is single-channel.
bool mpegSameStream(const std::uint8_t* a, const std::uint8_t* b) {
    // Bitrate, padding and the CRC bit may differ: FF FB 90 00 and FF FA B2 40 match, since both
    // give 1A and 00 under the masks and neither is mono. The sync bits are not compared, so
    // callers also ask headerAt.
    return (a[1] & 0x1E) == (b[1] & 0x1E) && (a[2] & 0x0C) == (b[2] & 0x0C) &&
           ((a[3] >> 6) == 3) == ((b[3] >> 6) == 3);
}

} // namespace

struct mpegFrameSync::header {
    bool valid = false;
    std::uint32_t bytes = 0;
    std::uint32_t samples = 0;
    std::uint32_t sampleRate = 0;
};

mpegFrameSync::mpegFrameSync(bool adts) : m_adts(adts), m_window(new std::uint8_t[kCapacity]) {}

mpegFrameSync::header mpegFrameSync::headerAt(const std::uint8_t* p, kind type) const noexcept {
    header h;
    if (type == kind::adts) {
        const adtsFrameInfo info = adtsHeaderAt(p);
        if (!info.valid) return h;
        h.bytes = info.frameBytes;
        h.samples = info.samples;
        h.sampleRate = info.sampleRate;
    } else {
        const audioFrameInfo info = parseMPEGAudioHeaderAt(p);
        // A frame shorter than its own header is refused, so that taking an MPEG frame moves the
        // scan forward by at least four bytes.
        if (!info.valid || info.frameBytes < kMpegHeaderBytes) return h;
        h.bytes = info.frameBytes;
        h.samples = info.samples;
        h.sampleRate = info.sampleRate;
    }
    h.valid = true;
    return h;
}

// Input larger than the free room goes in by turns: 40,000 bytes into an empty window are taken as
// 32,768, scanned, then 7,232. The loop ends because each scan leaves room.
void mpegFrameSync::add(const std::uint8_t* data, std::size_t n, receiver& out) noexcept {
    while (n > 0) {
        const std::size_t take = std::min(n, kCapacity - m_length);
        std::memcpy(m_window.get() + m_length, data, take);
        m_length += take;
        data += take;
        n -= take;
        scan(out, false);
    }
}

void mpegFrameSync::finish(receiver& out) noexcept {
    scan(out, true);
    restart(out);
}

void mpegFrameSync::restart(receiver& out) noexcept {
    if (m_length > 0) out.looseBytes(m_window.get(), m_length);
    m_length = 0;
    m_inStep = false;
}

// The receiver must not throw, as this is noexcept, nor call back into add, restart or finish:
// during its calls m_length and the window are not yet updated.
void mpegFrameSync::scan(receiver& out, bool ending) noexcept {
    std::uint8_t* const w = m_window.get();
    std::size_t pos = 0;
    std::size_t looseFrom = 0;  // the loose run not yet passed on is [looseFrom, pos)
    auto take = [&](kind type, const header& h) {
        if (pos > looseFrom) out.looseBytes(w + looseFrom, pos - looseFrom);
        out.frameFound(frame{type, w + pos, h.bytes, h.samples, h.sampleRate});
        m_lastKind = type;
        // Copied out of the window, because the memmove at the end overwrites the frame's bytes.
        std::memcpy(m_last, w + pos, headerBytes(type));
        m_inStep = true;
        pos += h.bytes;
        looseFrom = pos;
    };
    for (;;) {
        if (m_inStep) {
            const std::size_t need = headerBytes(m_lastKind);
            if (m_length - pos < need) break;
            const std::uint8_t* p = w + pos;
            const bool same = m_lastKind == kind::adts
                                  ? adtsSync(p) && adtsSameStream(adtsHeaderAt(m_last), adtsHeaderAt(p))
                                  : !adtsSync(p) && mpegSameStream(m_last, p);
            const header h = same ? headerAt(p, m_lastKind) : header();
            if (h.valid) {
                if (m_length - pos < h.bytes) break;
                take(m_lastKind, h);
                continue;
            }
            // pos stays where it is, so the byte that broke the sequence may itself start a frame
            // of another stream.
            m_inStep = false;
        }
        // Out of step: the next byte pair that may start a header.
        std::size_t c = pos;
        while (c + 1 < m_length && !(w[c] == 0xFF && (w[c + 1] & 0xE0) == 0xE0)) {
            const void* ff = std::memchr(w + c + 1, 0xFF, m_length - c - 1);
            c = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - w) : m_length;
        }
        if (c + 1 >= m_length) {
            // A last 0xFF may be the start of a header still to come.
            pos = c < m_length && w[c] == 0xFF ? c : m_length;
            break;
        }
        pos = c;
        const kind type = adtsSync(w + pos) ? kind::adts : kind::mpeg;
        if (type == kind::adts && !m_adts) {
            ++pos;
            continue;
        }
        const std::size_t need = headerBytes(type);
        if (m_length - pos < need) break;
        const header h = headerAt(w + pos, type);
        if (!h.valid) {
            ++pos;
            continue;
        }
        // The next header must be held too: an MPEG frame of 417 bytes waits until 421 are there.
        if (m_length - pos < h.bytes + need) {
            if (!ending) break;
            ++pos;  // its confirmation will never come
            continue;
        }
        const std::uint8_t* next = w + pos + h.bytes;
        const bool confirmed =
            type == kind::adts
                ? adtsHeaderAt(next).valid && adtsSameStream(adtsHeaderAt(w + pos), adtsHeaderAt(next))
                : !adtsSync(next) && mpegSameStream(w + pos, next) && headerAt(next, type).valid;
        if (!confirmed) {
            // Only one byte is given up, since a real header may begin inside the length the false
            // one claimed.
            ++pos;
            continue;
        }
        take(type, h);
    }
    // Loose bytes already decided go out now; those from pos on are kept and come first in the
    // next scan.
    if (pos > looseFrom) out.looseBytes(w + looseFrom, pos - looseFrom);
    std::memmove(w, w + pos, m_length - pos);
    m_length -= pos;
}
