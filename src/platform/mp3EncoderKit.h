#ifndef VT_PLATFORM_MP3ENCODERKIT_H
#define VT_PLATFORM_MP3ENCODERKIT_H

// Our MP3 encoder kit: MPEG-1/2/2.5 Layer III at a constant bit rate from 32-bit float PCM
// (-1.0 .. 1.0, interleaved by channel). Names no library type; the library stays in the .cpp.
//
// Calling order: MP3ENC_Open, MP3ENC_Init, any number of MP3ENC_EncodeFrame, MP3ENC_Close.
// One instance is used by one thread at a time; different instances are independent.

#include <cstdint>
#include <memory>

#include "support/logTag.h"

// The MP3 encoder's log tag, for the kit and the encoder thread alike.
inline constexpr logTag kMp3EncTag{"[MP3ENC]"};

struct MP3ENC_Instance;

struct MP3ENC_LibInfo
{
    char date[20];    // build date of the kit, "YYYY-MM-DD"
    char version[20]; // version of the encoding library under the kit
};

// Error codes of MP3ENC_Open and MP3ENC_Init (0 is success).
enum : int
{
    MP3ENC_ERR_SAMPLERATE = 1,  // not an MPEG Layer III sample rate
    MP3ENC_ERR_CHANNELS = 2,    // not 1 or 2 channels
    MP3ENC_ERR_BITRATE = 3,     // 0 or negative
    MP3ENC_ERR_QUALITY = 4,     // not a value of the mp3quality table
    MP3ENC_ERR_MODE = 5,        // not a value of the mp3mode table
    MP3ENC_ERR_LIBRARY = 6,     // the library refused the settings or ran out of memory
    MP3ENC_ERR_ARGUMENT = 7,    // null pointer, or a cell that already holds an instance
};

// Name of the library under the kit, for the library-information log line.
const char* MP3ENC_LibraryName() noexcept;

// Fills both texts (zero-terminated, cut to fit).
void MP3ENC_GetLibInfo(MP3ENC_LibInfo* info) noexcept;

// Creates an instance in *cell (which must be null). sampleRate must be one of 8000, 11025,
// 12000, 16000, 22050, 24000, 32000, 44100, 48000 and is also the output rate; bitRate in
// bit/s is rounded to the nearest Layer III rate of that sample rate, with a warning in the log.
// quality and mode: the mp3quality and mp3mode tables (README). Returns 0 or an MP3ENC_ERR_ code.
int MP3ENC_Open(MP3ENC_Instance** cell, int sampleRate, int bitRate, int channels, int quality,
                int mode) noexcept;

// Stores in *samplesForNextFrame the number of interleaved values one frame takes.
int MP3ENC_Init(MP3ENC_Instance* instance, uint32_t* samplesForNextFrame) noexcept;

// Takes values from the front of the *offered at in (at most one frame's worth) and lowers
// *offered by the number taken; *samplesForNextFrame becomes the number of values still missing
// from the next frame. Writes at most outCapacity bytes to out and stores their count in
// *produced; encoded bytes that do not fit stay in the kit and come first in the next call.
// With *offered == 0 the kit encodes what it holds (the last frame padded with silence) and
// emits it, over as many calls as the capacity needs; it produces 0 once it holds nothing.
// The instance stays usable after such a flush. Returns 0, or non-zero when encoding failed.
int MP3ENC_EncodeFrame(MP3ENC_Instance* instance, const float* in, uint32_t* offered,
                       uint32_t* samplesForNextFrame, uint32_t outCapacity, uint8_t* out,
                       uint32_t* produced) noexcept;

// Releases an instance (null is ignored).
void MP3ENC_Close(MP3ENC_Instance* instance) noexcept;

// Whether the kit takes this sample rate (also used by tests and by set-up checks).
bool MP3ENC_SampleRateSupported(int sampleRate) noexcept;

// The one owner of an open instance: closes it when it goes. Move-only.
struct MP3ENC_Closer
{
    void operator()(MP3ENC_Instance* instance) const noexcept { MP3ENC_Close(instance); }
};
using mp3EncoderHandle = std::unique_ptr<MP3ENC_Instance, MP3ENC_Closer>;

#endif
