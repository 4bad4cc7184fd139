#ifndef VT_PLATFORM_AACENCODERKIT_H
#define VT_PLATFORM_AACENCODERKIT_H

// Our AAC encoder kit: MPEG-4 AAC-LC from 32-bit float PCM (-1.0 .. 1.0, interleaved by
// channel), each packet emitted with a 7-byte ADTS header so that the bytes form a stream a
// server and a player take as they come. Names no library type; the library stays in the .cpp.
//
// Calling order: MPEG4ENC_Create, MPEG4ENC_Open, any number of MPEG4ENC_Encode,
// MPEG4ENC_Close. One instance is used by one thread at a time.

#include <cstdint>
#include <memory>

#include "support/logTag.h"

// The AAC encoder's log tag, for the kit and the encoder thread alike.
inline constexpr logTag kAacTag{"[AAC]"};

struct MPEG4ENC_Instance;

// Words of the settings block handed to MPEG4ENC_Create.
enum : unsigned
{
    MPEG4ENC_SET_OBJECT_TYPE = 0,  // 2 AAC-LC, 5 HE-AAC, 29 HE-AAC v2
    MPEG4ENC_SET_BITRATE = 1,      // bit/s
    MPEG4ENC_SET_CHANNEL_MODE = 4, // 1 mono, 2 stereo, 64 stereo with parametric stereo
    MPEG4ENC_SET_SAMPLERATE = 5,   // Hz
    MPEG4ENC_SET_FRAME = 8,        // values per channel and frame; only 1024
    MPEG4ENC_SETTINGS_WORDS = 10,  // the others are ignored
};

// Error codes (0 is success).
enum : int
{
    MPEG4ENC_ERR_OBJECT_TYPE = 1,
    MPEG4ENC_ERR_BITRATE = 2,
    MPEG4ENC_ERR_CHANNEL_MODE = 3,
    MPEG4ENC_ERR_SAMPLERATE = 4,
    MPEG4ENC_ERR_FRAME = 5,
    MPEG4ENC_ERR_LIBRARY = 6,   // the library refused the settings, failed or ran out of memory
    MPEG4ENC_ERR_ARGUMENT = 7,  // null pointer, a cell already in use, or call out of order
};

// Creates an instance from the block in *handle (which must be null). No HE-AAC encoder is
// available here: object types 5 and 29 log one warning and encode AAC-LC at the same bit rate.
int MPEG4ENC_Create(MPEG4ENC_Instance** handle, const uint32_t* settings) noexcept;

// Opens the codec; *frameLength becomes the number of interleaved values per encode call
// (1024 per channel). That number never grows afterwards.
int MPEG4ENC_Open(MPEG4ENC_Instance** handle, uint32_t* frameLength) noexcept;

// Takes values from the front of the `offered` at in, no more than complete the frame being
// gathered, and stores their number in *taken; *frameLength is the number wanted next. Writes at
// most outCapacity bytes (whole or partial ADTS packets, in order) and stores their count in
// *produced; bytes that do not fit come first in the next call; *held gets the number still
// held. With 0 values offered the kit encodes what it holds and emits it, over as many calls as
// the capacity needs, and produces 0 once it holds nothing; encoding may go on afterwards.
// Returns 0, or non-zero when encoding failed.
int MPEG4ENC_Encode(MPEG4ENC_Instance* instance, const float* in, uint32_t offered,
                    uint32_t* taken, uint32_t* frameLength, uint8_t* out, uint32_t outCapacity,
                    uint32_t* produced, uint32_t* held) noexcept;

// Releases the instance in *handle (null is ignored) and clears the cell.
void MPEG4ENC_Close(MPEG4ENC_Instance** handle) noexcept;

// Whether the kit takes this sample rate.
bool MPEG4ENC_SampleRateSupported(int sampleRate) noexcept;

// Name and version of the library under the kit, e.g. "libavcodec 59.37.100".
const char* MPEG4ENC_LibraryVersion() noexcept;

// The one owner of a created instance: closes it when it goes. Move-only.
struct MPEG4ENC_Closer
{
    void operator()(MPEG4ENC_Instance* instance) const noexcept { MPEG4ENC_Close(&instance); }
};
using aacEncoderHandle = std::unique_ptr<MPEG4ENC_Instance, MPEG4ENC_Closer>;

#endif
