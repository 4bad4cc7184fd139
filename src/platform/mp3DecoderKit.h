#ifndef VT_PLATFORM_MP3DECODERKIT_H
#define VT_PLATFORM_MP3DECODERKIT_H

// Our MP3 decoder kit: MPEG audio (MPEG-1, 2 and 2.5, Layers I to III) handed over as a byte
// stream in pieces of any size, decoded to 16-bit signed, interleaved, native-endian PCM at the
// stream's own sample rate and channel count (never resampled). Names no library type; the
// library stays in the .cpp.
//
// Calling order: mp3decOpen; then any mix of mp3decInputSpace + mp3decFill and mp3decDecode
// (+ mp3decStreamInfo after a decode that wrote PCM); optionally mp3decSetInputEof followed by
// more decodes to drain; mp3decClose. One instance is used by one thread at a time; different
// instances are independent.

#include <cstdint>

struct mp3decInstance;

// Every call but mp3decStreamInfo and mp3decClose returns a status whose two top bits give its
// severity: 0 success, 1 information, 2 warning, 3 error. Only severity 3 is a failure.
typedef uint32_t mp3decStatus;

enum : uint32_t
{
    MP3DEC_OK = 0x00000000u,
    MP3DEC_NEED_INPUT = 0x40000001u,    // decode wrote nothing: the input held no whole frame
    MP3DEC_END_OF_STREAM = 0x40000002u, // decode wrote nothing: input ended, everything is out
    MP3DEC_INPUT_FULL = 0x80000001u,    // fill took fewer bytes than offered (more than the space)
    MP3DEC_ERR_ARGUMENT = 0xC0000001u,  // null pointer, bad option value, output buffer too small,
                                        // or input after mp3decSetInputEof
    MP3DEC_ERR_LIBRARY = 0xC0000002u,   // the library could not make or set up a decoder
    MP3DEC_ERR_STREAM = 0xC0000003u,    // the stream cannot be decoded (no sync within the
                                        // resync limit); stays set for the instance
    MP3DEC_ERR_NO_AUDIO = 0xC0000004u,  // file input ended without a single decodable frame
};

inline bool mp3decFailed(mp3decStatus status) noexcept { return (status >> 30) == 3u; }

// First option value of mp3decOpen: what the input is.
enum : uint32_t
{
    // A live stream (the default): resynchronises after damage without limit, and an input that
    // ends without any audio simply ends.
    MP3DEC_INPUT_STREAM = 0,
    // A file: damage that needs more than MP3DEC_FILE_RESYNC_LIMIT bytes to resynchronise is an
    // error, and so is an input that ends without one decodable frame. Junk after the last frame
    // of a file that gave audio (foreign trailing tags) ends it quietly.
    MP3DEC_INPUT_FILE = 1,
};

// Bytes of input the instance holds at most before it decodes them: mp3decInputSpace reports
// this capacity less what it holds.
const uint32_t MP3DEC_INPUT_CAPACITY = 131072;
// Damage inside a file shorter than this many bytes is passed over; much longer damage (a few
// times this) is an error. The search for the next frame is counted afresh at each piece of
// input the library gets, so the exact bound in between depends on where the damage falls.
const uint32_t MP3DEC_FILE_RESYNC_LIMIT = 4096;
// Smallest output buffer mp3decDecode takes: the PCM of one frame (1,152 samples, 2 channels).
const uint32_t MP3DEC_MIN_OUTPUT = 4608;

struct mp3decStreamInfo
{
    uint32_t sampleRate; // Hz
    uint32_t channels;   // 1 or 2
};

// Makes an instance in *handle. inputKind is MP3DEC_INPUT_STREAM or MP3DEC_INPUT_FILE; the
// other two values must be 0. All three 0 gives the defaults (a live stream).
mp3decStatus mp3decOpen(mp3decInstance** handle, uint32_t inputKind, uint32_t reserved1,
                        uint32_t reserved2) noexcept;

// Stores in *bytes how many bytes mp3decFill takes now.
mp3decStatus mp3decInputSpace(mp3decInstance* instance, uint32_t* bytes) noexcept;

// Copies the first min(count, space) bytes of data into the instance and stores that number in
// *used; MP3DEC_INPUT_FULL when that is fewer than count.
mp3decStatus mp3decFill(mp3decInstance* instance, const uint8_t* data, uint32_t count,
                        uint32_t* used) noexcept;

// No more input follows; later decodes give out what the instance still holds. Repeating it
// is harmless.
mp3decStatus mp3decSetInputEof(mp3decInstance* instance) noexcept;

// Decodes whole frames of the input held into out (capacity bytes, at least MP3DEC_MIN_OUTPUT)
// while another frame surely fits, and stores the bytes written in *written. Every sample of
// one call has the same format: a change of rate or channel count ends the call, and the new
// format's PCM starts the next one. 0 bytes with MP3DEC_NEED_INPUT or MP3DEC_END_OF_STREAM.
mp3decStatus mp3decDecode(mp3decInstance* instance, int16_t* out, uint32_t capacity,
                          uint32_t* written) noexcept;

// Rate and channel count of the PCM the last decode wrote; null before any PCM was written.
// Valid until the next decode or the close.
const mp3decStreamInfo* mp3decGetStreamInfo(mp3decInstance* instance) noexcept;

// Releases an instance (null is ignored).
void mp3decClose(mp3decInstance* instance) noexcept;

// The one owner of a kit instance: closes it in its destructor. Move-only.
class mp3decHandle
{
public:
    mp3decHandle() noexcept = default;
    ~mp3decHandle() { mp3decClose(m_instance); }
    mp3decHandle(mp3decHandle&& other) noexcept : m_instance(other.m_instance) { other.m_instance = nullptr; }
    mp3decHandle& operator=(mp3decHandle&& other) noexcept
    {
        if (this != &other) {
            mp3decClose(m_instance);
            m_instance = other.m_instance;
            other.m_instance = nullptr;
        }
        return *this;
    }
    mp3decHandle(const mp3decHandle&) = delete;
    mp3decHandle& operator=(const mp3decHandle&) = delete;

    // Closes what the handle held, then mp3decOpen with the given input kind (other options 0);
    // returns its status. The handle is empty when that failed.
    mp3decStatus open(uint32_t inputKind) noexcept
    {
        mp3decClose(m_instance);
        m_instance = nullptr;
        return mp3decOpen(&m_instance, inputKind, 0, 0);
    }

    mp3decInstance* get() const noexcept { return m_instance; }
    explicit operator bool() const noexcept { return m_instance != nullptr; }

private:
    mp3decInstance* m_instance = nullptr;
};

#endif
