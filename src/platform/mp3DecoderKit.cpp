#include "platform/mp3DecoderKit.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the audio road takes mpg123's native-endian samples as little-endian");

namespace
{
// mpg123 copies every piece it is fed into its own buffer chain. Handing it the backlog in
// small pieces, only when it asks for more, keeps that chain to about one piece.
const size_t FEED_PIECE = 4096;
// mpg123 restarts its resync count when it runs out of input, so a piece smaller than the
// limit would let it search forever.
static_assert(FEED_PIECE >= MP3DEC_FILE_RESYNC_LIMIT, "the resync limit must fit in one piece");

// With 16-bit output at the native rate a frame gives spf x channels x 2 bytes, and no layer
// has more than 1,152 samples per frame.
static_assert(MP3DEC_MIN_OUTPUT == 1152 * 2 * 2, "one frame of PCM");

std::once_flag g_libraryInit;
int g_libraryInitResult = MPG123_ERR;
} // namespace

struct mp3decInstance
{
    mpg123_handle* m_handle = nullptr;
    bool m_file = false;

    // Bytes filled and not yet handed to mpg123: [m_start, m_end) of m_backlog.
    std::vector<uint8_t> m_backlog;
    size_t m_start = 0;
    size_t m_end = 0;

    bool m_inputEnded = false;
    bool m_ended = false;      // everything is out; decodes give END_OF_STREAM
    bool m_failed = false;     // a stream error happened; every later decode reports it
    bool m_gaveAudio = false;  // at least one frame's PCM was written

    bool m_haveFormat = false;
    mp3decStreamInfo m_info = {0, 0};
    // A format mpg123 announced after PCM of the previous one was written in the same call;
    // it takes over at the start of the next call.
    bool m_pendingFormat = false;
    mp3decStreamInfo m_pending = {0, 0};

    ~mp3decInstance()
    {
        if (m_handle) mpg123_delete(m_handle);
    }

    size_t held() const { return m_end - m_start; }
};

namespace
{
bool setUp(mp3decInstance& d)
{
    int err = MPG123_OK;
    d.m_handle = mpg123_new(nullptr, &err);
    if (!d.m_handle) return false;
    mpg123_handle* h = d.m_handle;
    if (mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK) return false;
    // Resampling belongs to the distribution buffer, per encoder.
    if (mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0) != MPG123_OK) return false;
    const long limit = d.m_file ? static_cast<long>(MP3DEC_FILE_RESYNC_LIMIT) : -1;
    if (mpg123_param(h, MPG123_RESYNC_LIMIT, limit, 0) != MPG123_OK) return false;
    // Only 16-bit signed output, at every native rate, mono or stereo: with every native rate
    // allowed mpg123 never converts the rate.
    if (mpg123_format_none(h) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        if (mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK)
            return false;
    return mpg123_open_feed(h) == MPG123_OK;
}

// Hands mpg123 the next piece of the backlog; false when the backlog is empty or the library
// refused the piece (out of memory).
bool feedPiece(mp3decInstance& d, bool& refused)
{
    refused = false;
    if (d.held() == 0) return false;
    const size_t n = std::min(FEED_PIECE, d.held());
    if (mpg123_feed(d.m_handle, d.m_backlog.data() + d.m_start, n) != MPG123_OK) {
        refused = true;
        return false;
    }
    d.m_start += n;
    if (d.m_start == d.m_end) d.m_start = d.m_end = 0;
    return true;
}

mp3decStatus finish(mp3decInstance& d, uint32_t written)
{
    if (written > 0) return MP3DEC_OK;
    if (!d.m_inputEnded) return MP3DEC_NEED_INPUT;
    // A file that ends before a single frame is not MPEG audio.
    if (d.m_file && !d.m_gaveAudio) {
        d.m_failed = true;
        return MP3DEC_ERR_NO_AUDIO;
    }
    d.m_ended = true;
    return MP3DEC_END_OF_STREAM;
}
} // namespace

mp3decStatus mp3decOpen(mp3decInstance** handle, uint32_t inputKind, uint32_t reserved1,
                        uint32_t reserved2) noexcept
{
    if (!handle) return MP3DEC_ERR_ARGUMENT;
    *handle = nullptr;
    if (inputKind > MP3DEC_INPUT_FILE || reserved1 != 0 || reserved2 != 0) return MP3DEC_ERR_ARGUMENT;
    // Required before the first handle by older library versions; a no-op in newer ones.
    std::call_once(g_libraryInit, [] { g_libraryInitResult = mpg123_init(); });
    if (g_libraryInitResult != MPG123_OK) return MP3DEC_ERR_LIBRARY;

    std::unique_ptr<mp3decInstance> d(new (std::nothrow) mp3decInstance);
    if (!d) return MP3DEC_ERR_LIBRARY;
    d->m_file = inputKind == MP3DEC_INPUT_FILE;
    try {
        d->m_backlog.resize(MP3DEC_INPUT_CAPACITY);
    } catch (const std::bad_alloc&) {
        return MP3DEC_ERR_LIBRARY;
    }
    if (!setUp(*d)) return MP3DEC_ERR_LIBRARY;
    *handle = d.release();
    return MP3DEC_OK;
}

mp3decStatus mp3decInputSpace(mp3decInstance* instance, uint32_t* bytes) noexcept
{
    if (!instance || !bytes) return MP3DEC_ERR_ARGUMENT;
    *bytes = static_cast<uint32_t>(MP3DEC_INPUT_CAPACITY - instance->held());
    return MP3DEC_OK;
}

mp3decStatus mp3decFill(mp3decInstance* instance, const uint8_t* data, uint32_t count,
                        uint32_t* used) noexcept
{
    if (!instance || !used) return MP3DEC_ERR_ARGUMENT;
    *used = 0;
    if (count == 0) return MP3DEC_OK;
    if (!data || instance->m_inputEnded) return MP3DEC_ERR_ARGUMENT;
    mp3decInstance& d = *instance;
    const size_t take = std::min<size_t>(count, MP3DEC_INPUT_CAPACITY - d.held());
    if (d.m_end + take > d.m_backlog.size()) {
        std::memmove(d.m_backlog.data(), d.m_backlog.data() + d.m_start, d.held());
        d.m_end -= d.m_start;
        d.m_start = 0;
    }
    std::memcpy(d.m_backlog.data() + d.m_end, data, take);
    d.m_end += take;
    *used = static_cast<uint32_t>(take);
    return take < count ? MP3DEC_INPUT_FULL : MP3DEC_OK;
}

mp3decStatus mp3decSetInputEof(mp3decInstance* instance) noexcept
{
    if (!instance) return MP3DEC_ERR_ARGUMENT;
    instance->m_inputEnded = true;
    return MP3DEC_OK;
}

mp3decStatus mp3decDecode(mp3decInstance* instance, int16_t* out, uint32_t capacity,
                          uint32_t* written) noexcept
{
    if (!instance || !written) return MP3DEC_ERR_ARGUMENT;
    *written = 0;
    if (!out || capacity < MP3DEC_MIN_OUTPUT) return MP3DEC_ERR_ARGUMENT;
    mp3decInstance& d = *instance;
    if (d.m_failed) return MP3DEC_ERR_STREAM;
    if (d.m_ended) return MP3DEC_END_OF_STREAM;

    if (d.m_pendingFormat) {
        d.m_info = d.m_pending;
        d.m_haveFormat = true;
        d.m_pendingFormat = false;
    }

    uint8_t* const to = reinterpret_cast<uint8_t*>(out);
    uint32_t done = 0;
    while (capacity - done >= MP3DEC_MIN_OUTPUT) {
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(d.m_handle, &frameNumber, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(d.m_handle, &rate, &channels, &encoding) != MPG123_OK ||
                encoding != MPG123_ENC_SIGNED_16 || rate <= 0 || channels < 1 || channels > 2) {
                d.m_failed = true;
                break;
            }
            const mp3decStreamInfo next = {static_cast<uint32_t>(rate), static_cast<uint32_t>(channels)};
            const bool same = d.m_haveFormat && next.sampleRate == d.m_info.sampleRate &&
                              next.channels == d.m_info.channels;
            if (same) continue;
            if (done > 0) {
                // No block mixes two formats: this call ends with the old one.
                d.m_pending = next;
                d.m_pendingFormat = true;
                break;
            }
            d.m_info = next;
            d.m_haveFormat = true;
            continue;
        }
        if (r == MPG123_OK) {
            if (bytes == 0) continue;
            if (!d.m_haveFormat || bytes > capacity - done) {
                // mpg123 broke the 16-bit native-rate format it was given.
                d.m_failed = true;
                break;
            }
            std::memcpy(to + done, audio, bytes);
            done += static_cast<uint32_t>(bytes);
            d.m_gaveAudio = true;
            continue;
        }
        if (r == MPG123_NEED_MORE) {
            bool refused = false;
            if (feedPiece(d, refused)) continue;
            if (refused) {
                d.m_failed = true;
                break;
            }
            *written = done;
            return finish(d, done);
        }
        if (r == MPG123_DONE) {
            d.m_ended = true;
            break;
        }
        // An error. Junk after the last frame of a file that gave audio ends it quietly.
        if (d.m_file && d.m_inputEnded && d.m_gaveAudio && mpg123_errcode(d.m_handle) == MPG123_RESYNC_FAIL) {
            d.m_ended = true;
            break;
        }
        d.m_failed = true;
        break;
    }

    *written = done;
    if (done > 0) return MP3DEC_OK;  // a failure is reported by the next call
    if (d.m_failed) return MP3DEC_ERR_STREAM;
    if (d.m_ended) return MP3DEC_END_OF_STREAM;
    return MP3DEC_OK;
}

const mp3decStreamInfo* mp3decGetStreamInfo(mp3decInstance* instance) noexcept
{
    if (!instance || !instance->m_haveFormat) return nullptr;
    return &instance->m_info;
}

void mp3decClose(mp3decInstance* instance) noexcept
{
    delete instance;
}
