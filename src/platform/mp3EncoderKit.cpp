#include "platform/mp3EncoderKit.h"

#include "platform/kitLog.h"
#include "platform/kitQueue.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{
// LAME's own worst case for one call is 1.25 * samples + 7200 bytes; one frame of 1152 samples
// stays well below this.
const size_t SCRATCH_BYTES = 16384;
// Input is taken only while less than this is queued, so a caller with a tiny output buffer
// cannot make the queue grow without bound.
const size_t QUEUE_LIMIT = 16384;

struct qualityEntry
{
    int mp3quality;
    int lameQuality;
};
// mp3quality -> LAME's algorithm quality (0 best and slowest .. 9 worst). The default (0)
// must run many times faster than real time on one core: LAME's own 0 runs at about 10x.
const qualityEntry QUALITY_TABLE[] = {
    {0, 5}, // standard
    {1, 2}, // high
    {2, 0}, // best, slow
    {3, 7}, // fast
};

const int SAMPLE_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// LAME's set-up is not documented as thread-safe (it fills shared tables on first use):
// encoders set up on several threads at once take turns.
std::mutex g_initLock;

void reportError(const char* format, va_list args)
{
    kitLog::formatted('E', kMp3EncTag, "LAME", format, args);
}
void reportMessage(const char* format, va_list args)
{
    kitLog::formatted('I', kMp3EncTag, "LAME", format, args);
}
void reportDebug(const char* format, va_list args)
{
    kitLog::formatted('D', kMp3EncTag, "LAME", format, args);
}

// "Mmm dd yyyy" of __DATE__ as "yyyy-mm-dd".
std::string buildDate()
{
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* d = __DATE__;
    int month = 0;
    for (int i = 0; i < 12; ++i)
    {
        if (std::strncmp(months + 3 * i, d, 3) == 0)
            month = i + 1;
    }
    char text[20];
    std::snprintf(text, sizeof(text), "%.4s-%02d-%02d", d + 7, month, std::atoi(d + 4));
    return text;
}
}

struct MP3ENC_Instance
{
    lame_global_flags* lame = nullptr;
    int sampleRate = 0;
    int bitRate = 0;
    int channels = 0;
    int lameQuality = 0;
    MPEG_mode mode = JOINT_STEREO;
    bool flushed = false;        // LAME was flushed: the next input starts a new stream
    uint32_t frameValues = 0;    // interleaved values of one frame
    std::vector<float> staging;  // one frame being gathered
    uint32_t staged = 0;
    kitQueue queue;              // encoded bytes not yet handed out
    std::vector<uint8_t> scratch;
    bool encodedSinceFlush = false;

    ~MP3ENC_Instance()
    {
        if (lame)
            lame_close(lame);
    }

    // Creates and configures the LAME instance; false when LAME refuses the settings.
    bool configure()
    {
        std::lock_guard<std::mutex> guard(g_initLock);
        if (lame)
            lame_close(lame);
        lame = lame_init();
        if (!lame)
            return false;
        lame_set_errorf(lame, reportError);
        lame_set_msgf(lame, reportMessage);
        lame_set_debugf(lame, reportDebug);
        lame_set_in_samplerate(lame, sampleRate);
        lame_set_out_samplerate(lame, sampleRate); // never let LAME pick another rate
        lame_set_num_channels(lame, channels);
        lame_set_mode(lame, mode);
        lame_set_VBR(lame, vbr_off);
        // Whole kbit/s here; LAME then picks the nearest rate of the MPEG version.
        lame_set_brate(lame, (bitRate + 500) / 1000);
        lame_set_quality(lame, lameQuality);
        lame_set_bWriteVbrTag(lame, 0);           // a stream, not a file: no Xing/Info frame
        lame_set_write_id3tag_automatic(lame, 0); // and no ID3 tag
        flushed = false;
        return lame_init_params(lame) >= 0;
    }

    bool append(int bytes)
    {
        if (bytes < 0)
            return false;
        queue.append(scratch.data(), static_cast<size_t>(bytes));
        return true;
    }

    // Encodes `frames` frames (per channel) of the staging buffer.
    bool encodeStaged(uint32_t frames)
    {
        const int size = static_cast<int>(scratch.size());
        int bytes;
        if (channels == 1) // the interleaved call would read every second value of a mono buffer
            bytes = lame_encode_buffer_ieee_float(lame, staging.data(), staging.data(),
                                                  static_cast<int>(frames), scratch.data(), size);
        else
            bytes = lame_encode_buffer_interleaved_ieee_float(lame, staging.data(),
                                                              static_cast<int>(frames),
                                                              scratch.data(), size);
        staged = 0;
        encodedSinceFlush = true;
        return append(bytes);
    }
};

const char* MP3ENC_LibraryName() noexcept
{
    return "LAME";
}

void MP3ENC_GetLibInfo(MP3ENC_LibInfo* info) noexcept
{
    if (!info)
        return;
    std::snprintf(info->date, sizeof(info->date), "%s", buildDate().c_str());
    std::snprintf(info->version, sizeof(info->version), "%s", get_lame_version());
}

bool MP3ENC_SampleRateSupported(int sampleRate) noexcept
{
    return std::find(std::begin(SAMPLE_RATES), std::end(SAMPLE_RATES), sampleRate) !=
           std::end(SAMPLE_RATES);
}

int MP3ENC_Open(MP3ENC_Instance** cell, int sampleRate, int bitRate, int channels, int quality,
                int mode) noexcept
{
    if (!cell || *cell)
        return MP3ENC_ERR_ARGUMENT;
    if (!MP3ENC_SampleRateSupported(sampleRate))
        return MP3ENC_ERR_SAMPLERATE;
    if (channels != 1 && channels != 2)
        return MP3ENC_ERR_CHANNELS;
    if (bitRate <= 0)
        return MP3ENC_ERR_BITRATE;
    const qualityEntry* q = std::find_if(std::begin(QUALITY_TABLE), std::end(QUALITY_TABLE),
                                         [quality](const qualityEntry& e)
                                         { return e.mp3quality == quality; });
    if (q == std::end(QUALITY_TABLE))
        return MP3ENC_ERR_QUALITY;
    MPEG_mode lameMode;
    switch (mode)
    {
    case 0: lameMode = channels == 1 ? MONO : JOINT_STEREO; break;
    case 1: lameMode = channels == 1 ? MONO : STEREO; break;
    default: return MP3ENC_ERR_MODE;
    }

    MP3ENC_Instance* inst = new (std::nothrow) MP3ENC_Instance;
    if (!inst)
        return MP3ENC_ERR_LIBRARY;
    inst->sampleRate = sampleRate;
    inst->bitRate = bitRate;
    inst->channels = channels;
    inst->lameQuality = q->lameQuality;
    inst->mode = lameMode;
    if (!inst->configure())
    {
        delete inst;
        return MP3ENC_ERR_LIBRARY;
    }
    lame_t l = inst->lame;
    const int actual = lame_get_brate(l) * 1000;
    if (actual != bitRate)
        kitLog::warning(kMp3EncTag, "Bit rate " + std::to_string(bitRate) + " bit/s is not a Layer III rate at " +
                                        std::to_string(sampleRate) + " Hz; encoding at " +
                                        std::to_string(actual) + " bit/s");

    inst->frameValues = static_cast<uint32_t>(lame_get_framesize(l)) * channels;
    try
    {
        inst->staging.resize(inst->frameValues);
        inst->scratch.resize(SCRATCH_BYTES);
        inst->queue.reserve(QUEUE_LIMIT + SCRATCH_BYTES);
    }
    catch (...)
    {
        delete inst;
        return MP3ENC_ERR_LIBRARY;
    }
    *cell = inst;
    return 0;
}

int MP3ENC_Init(MP3ENC_Instance* instance, uint32_t* samplesForNextFrame) noexcept
{
    if (!instance || !samplesForNextFrame)
        return MP3ENC_ERR_ARGUMENT;
    *samplesForNextFrame = instance->frameValues - instance->staged;
    return 0;
}

int MP3ENC_EncodeFrame(MP3ENC_Instance* instance, const float* in, uint32_t* offered,
                       uint32_t* samplesForNextFrame, uint32_t outCapacity, uint8_t* out,
                       uint32_t* produced) noexcept
{
    if (!instance || !offered || !produced || (*offered && !in) || (outCapacity && !out))
        return MP3ENC_ERR_ARGUMENT;
    MP3ENC_Instance& s = *instance;
    try
    {
        uint32_t done = s.queue.drain(out, outCapacity);
        if (*offered > 0)
        {
            if (s.queue.size() < QUEUE_LIMIT)
            {
                if (s.flushed && !s.configure())
                    return MP3ENC_ERR_LIBRARY;
                const uint32_t take = std::min(*offered, s.frameValues - s.staged);
                std::memcpy(s.staging.data() + s.staged, in, take * sizeof(float));
                s.staged += take;
                *offered -= take;
                if (s.staged == s.frameValues &&
                    !s.encodeStaged(s.frameValues / static_cast<uint32_t>(s.channels)))
                    return MP3ENC_ERR_LIBRARY;
            }
        }
        else
        {
            // A lone value of an incomplete stereo frame cannot be encoded and is dropped.
            const uint32_t frames = s.staged / static_cast<uint32_t>(s.channels);
            if (frames > 0 && !s.encodeStaged(frames))
                return MP3ENC_ERR_LIBRARY;
            s.staged = 0;
            if (s.encodedSinceFlush)
            {
                // Encodes what LAME still buffers (its delay included), padded with silence.
                // LAME is not meant to go on after this: the next input starts a new instance.
                if (!s.append(lame_encode_flush(s.lame, s.scratch.data(),
                                                static_cast<int>(s.scratch.size()))))
                    return MP3ENC_ERR_LIBRARY;
                s.encodedSinceFlush = false;
                s.flushed = true;
            }
        }
        if (done < outCapacity)
            done += s.queue.drain(out + done, outCapacity - done);
        *produced = done;
        if (samplesForNextFrame)
            *samplesForNextFrame = s.frameValues - s.staged;
        return 0;
    }
    catch (...)
    {
        return MP3ENC_ERR_LIBRARY;
    }
}

void MP3ENC_Close(MP3ENC_Instance* instance) noexcept
{
    delete instance;
}
