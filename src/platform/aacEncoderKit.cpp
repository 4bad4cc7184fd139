/*
 * Turns interleaved float PCM into a stream of AAC-LC packets, each behind its own ADTS header,
 * through libavcodec. Values gather in a staging buffer until one frame is complete; the frame is
 * then split into planes and sent to the codec, and each packet that comes back goes into a byte
 * queue. The caller's output is filled from that queue, so packet sizes and the caller's capacity
 * need not match. A call without input flushes the codec, and the next input after that opens a
 * fresh one.
 */
#include "platform/aacEncoderKit.h"

#include "platform/adtsHeader.h"
#include "platform/kitLog.h"
#include "platform/kitQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{
const uint32_t FRAME = 1024;  // values per channel in one AAC-LC frame
// In bytes. Checked before input is taken, so one more frame's packets may carry the queue past
// it.
const size_t QUEUE_LIMIT = 16384;

// The index goes into each ADTS header, so a rate without one cannot be encoded; -1 marks it.
int sampleRateIndex(int rate)
{
    return rate > 0 ? adtsRateIndex(static_cast<uint32_t>(rate)) : -1;
}

void avLogCallback(void*, int level, const char* format, va_list args)
{
    // libavutil levels fall as severity rises, so this drops info and debug lines.
    if (level > AV_LOG_WARNING)
        return;
    kitLog::formatted(level <= AV_LOG_ERROR ? 'E' : 'W', kAacTag, "libavcodec", format, args);
}

// libavcodec would print on standard error otherwise; its log is process-wide.
void routeLibraryLog()
{
    static std::once_flag once;
    // Instances may be created on several threads; the callback is still installed once.
    std::call_once(once, [] { av_log_set_callback(avLogCallback); });
}

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}
}

// The codec objects, the frame being gathered and the bytes still owed to the caller. The settings
// outlive closeCodec, which lets openCodec be called again after a flush.
struct MPEG4ENC_Instance
{
    int bitRate = 0;
    int sampleRate = 0;
    int channels = 0;
    int rateIndex = 0;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool open = false;
    bool drained = false;           // the codec was flushed and must be opened again for input
    // True while the codec may hold audio that no flush has asked for.
    bool sentSinceFlush = false;
    int64_t pts = 0;
    std::vector<float> staging;     // one interleaved frame being gathered
    // Counts values, not values per channel: a full stereo frame is 2048.
    uint32_t staged = 0;
    kitQueue queue;                 // ADTS packets not yet handed out

    ~MPEG4ENC_Instance() { closeCodec(); }

    // Also clears up after an openCodec that failed halfway: the free calls accept null and null
    // the pointers, so a second call does nothing.
    void closeCodec()
    {
        // A codec freed with frames still in its queue warns of them; at a
        // stop those last frames go nowhere, so they are drained and dropped.
        if (open && sentSinceFlush && !drained && avcodec_send_frame(ctx, nullptr) >= 0)
            while (avcodec_receive_packet(ctx, packet) >= 0)
                av_packet_unref(packet);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
        open = false;
    }

    // On false, some objects may already be allocated; the caller must run closeCodec.
    bool openCodec()
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
        {
            kitLog::error(kAacTag, "The library has no AAC encoder");
            return false;
        }
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!ctx || !frame || !packet)
            return false;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = sampleRate;
        ctx->bit_rate = bitRate;
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->time_base = AVRational{1, sampleRate};
        av_channel_layout_default(&ctx->ch_layout, channels);
        const int r = avcodec_open2(ctx, codec, nullptr);
        if (r < 0)
        {
            kitLog::error(kAacTag, "Could not open the AAC encoder: " + avError(r));
            return false;
        }
        // The staging buffer and the length reported to the caller both rest on 1024.
        if (ctx->frame_size != static_cast<int>(FRAME))
        {
            kitLog::error(kAacTag, "Unexpected AAC frame size " + std::to_string(ctx->frame_size));
            return false;
        }
        // Format, sample count and channel layout must be set before av_frame_get_buffer, which
        // sizes the planes from them.
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = sampleRate;
        frame->nb_samples = FRAME;
        if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
            av_frame_get_buffer(frame, 0) < 0)
            return false;
        open = true;
        drained = false;
        pts = 0;
        return true;
    }

    // The length field counts the header too: a 400-byte packet is announced as 407.
    void appendPacket(const uint8_t* data, size_t size)
    {
        const size_t length = size + kAdtsHeaderBytes; // 13 bits: an AAC-LC packet stays far below
        const unsigned profile = 1;                     // AAC-LC (object type 2) minus one
        uint8_t h[kAdtsHeaderBytes];
        writeAdtsHeader(h, profile, static_cast<unsigned>(rateIndex), static_cast<unsigned>(channels),
                        static_cast<uint32_t>(length));
        queue.append(h, kAdtsHeaderBytes);
        queue.append(data, size);
    }

    // Moves every packet the codec has ready into the queue; false on a codec error.
    bool receivePackets()
    {
        for (;;)
        {
            const int r = avcodec_receive_packet(ctx, packet);
            // EAGAIN means the codec wants more input before its next packet, EOF that a flush has
            // delivered everything. Neither is a failure.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            appendPacket(packet->data, static_cast<size_t>(packet->size));
            av_packet_unref(packet);
        }
    }

    // Sends the staged values (frames per channel) to the codec.
    bool sendStaged(uint32_t frames)
    {
        // The codec may still hold a reference to the last frame's buffer; this gives us a private
        // one before it is overwritten.
        if (av_frame_make_writable(frame) < 0)
            return false;
        frame->nb_samples = static_cast<int>(frames);
        // Interleaved to planar: in stereo, channel 1 starts at staging[1] and takes every second
        // value.
        for (int c = 0; c < channels; ++c)
        {
            float* plane = reinterpret_cast<float*>(frame->data[c]);
            const float* src = staging.data() + c;
            for (uint32_t i = 0; i < frames; ++i)
                plane[i] = src[static_cast<size_t>(i) * channels];
        }
        // The time base is one sample, so full frames are stamped 0, 1024, 2048 and so on.
        frame->pts = pts;
        pts += frames;
        // Cleared before the send: a frame the codec refuses is dropped, not sent again.
        staged = 0;
        sentSinceFlush = true;
        return avcodec_send_frame(ctx, frame) >= 0 && receivePackets();
    }

    // Ends the current stream. Calling it again without new input does nothing, so a caller can
    // keep asking until the queue is empty.
    bool flush()
    {
        // Whole sample groups only: 1001 staged stereo values give 500 per channel and the odd one
        // is dropped.
        const uint32_t frames = staged / static_cast<uint32_t>(channels);
        staged = 0;
        if (frames > 0 && !sendStaged(frames)) // the codec takes a short last frame
            return false;
        if (!sentSinceFlush)
            return true;
        sentSinceFlush = false;
        // Set before the null frame goes out, so the codec is replaced before further input even
        // if the flush fails.
        drained = true;
        return avcodec_send_frame(ctx, nullptr) >= 0 && receivePackets();
    }
};

bool MPEG4ENC_SampleRateSupported(int sampleRate) noexcept
{
    return sampleRateIndex(sampleRate) >= 0;
}

const char* MPEG4ENC_LibraryVersion() noexcept
{
    // The library really loaded, not the headers we were built with.
    static const std::string text = [] {
        // Packed as major, minor and micro: 0x3B2564 reads 59.37.100.
        const unsigned v = avcodec_version();
        return "libavcodec " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) +
               "." + std::to_string(v & 0xFF);
    }();
    return text.c_str();
}

int MPEG4ENC_Create(MPEG4ENC_Instance** handle, const uint32_t* settings) noexcept
{
    // A cell already in use is refused, since overwriting it would lose its instance.
    if (!handle || *handle || !settings)
        return MPEG4ENC_ERR_ARGUMENT;
    const uint32_t objectType = settings[MPEG4ENC_SET_OBJECT_TYPE];
    const uint32_t bitRate = settings[MPEG4ENC_SET_BITRATE];
    const uint32_t mode = settings[MPEG4ENC_SET_CHANNEL_MODE];
    const uint32_t rate = settings[MPEG4ENC_SET_SAMPLERATE];
    if (objectType != 2 && objectType != 5 && objectType != 29)
        return MPEG4ENC_ERR_OBJECT_TYPE;
    if (bitRate == 0 || bitRate > 2000000)
        return MPEG4ENC_ERR_BITRATE;
    int channels;
    switch (mode)
    {
    case 1: channels = 1; break;
    case 2:
    case 64: channels = 2; break;
    default: return MPEG4ENC_ERR_CHANNEL_MODE;
    }
    // The upper bound comes first, so the cast to int cannot overflow.
    if (rate > 96000 || !MPEG4ENC_SampleRateSupported(static_cast<int>(rate)))
        return MPEG4ENC_ERR_SAMPLERATE;
    if (settings[MPEG4ENC_SET_FRAME] != FRAME)
        return MPEG4ENC_ERR_FRAME;

    routeLibraryLog();
    MPEG4ENC_Instance* inst = new (std::nothrow) MPEG4ENC_Instance;
    if (!inst)
        return MPEG4ENC_ERR_LIBRARY;
    inst->bitRate = static_cast<int>(bitRate);
    inst->sampleRate = static_cast<int>(rate);
    inst->channels = channels;
    inst->rateIndex = sampleRateIndex(static_cast<int>(rate));
    if (objectType != 2)
        kitLog::warning(kAacTag, std::string(objectType == 29 ? "HE-AAC v2" : "HE-AAC") +
                                     " is not available here: the stream is encoded as AAC-LC at " +
                                     std::to_string(bitRate) + " bit/s");
    *handle = inst;
    return 0;
}

// After a library failure the instance stays unopened and may be opened again or closed.
int MPEG4ENC_Open(MPEG4ENC_Instance** handle, uint32_t* frameLength) noexcept
{
    if (!handle || !*handle || !frameLength || (*handle)->open)
        return MPEG4ENC_ERR_ARGUMENT;
    MPEG4ENC_Instance& s = **handle;
    try
    {
        s.staging.assign(static_cast<size_t>(FRAME) * s.channels, 0.0f);
        s.queue.reserve(QUEUE_LIMIT + 8192);
    }
    catch (...)
    {
        return MPEG4ENC_ERR_LIBRARY;
    }
    if (!s.openCodec())
    {
        s.closeCodec();
        return MPEG4ENC_ERR_LIBRARY;
    }
    *frameLength = FRAME * static_cast<uint32_t>(s.channels);
    return 0;
}

int MPEG4ENC_Encode(MPEG4ENC_Instance* instance, const float* in, uint32_t offered,
                    uint32_t* taken, uint32_t* frameLength, uint8_t* out, uint32_t outCapacity,
                    uint32_t* produced, uint32_t* held) noexcept
{
    if (!instance || !instance->open || !taken || !produced || (offered && !in) ||
        (outCapacity && !out))
        return MPEG4ENC_ERR_ARGUMENT;
    MPEG4ENC_Instance& s = *instance;
    const uint32_t frameValues = FRAME * static_cast<uint32_t>(s.channels);
    *taken = 0;
    try
    {
        // Older bytes leave first, which keeps packets in order and may bring the queue back under
        // its limit.
        uint32_t done = s.queue.drain(out, outCapacity);
        bool ok = true;
        if (offered > 0)
        {
            // With the queue full nothing is taken: *taken stays 0 and the caller offers the same
            // values again after collecting output.
            if (s.queue.size() < QUEUE_LIMIT)
            {
                if (s.drained)
                {
                    // A flushed codec takes no more input: start a fresh stream.
                    s.closeCodec();
                    if (!s.openCodec())
                    {
                        s.closeCodec();
                        return MPEG4ENC_ERR_LIBRARY;
                    }
                }
                // Never crosses a frame boundary: in stereo with 1500 staged and 1000 offered, 548
                // are taken, the frame is encoded, and the other 452 must be offered again.
                const uint32_t take = std::min(offered, frameValues - s.staged);
                std::memcpy(s.staging.data() + s.staged, in, take * sizeof(float));
                s.staged += take;
                *taken = take;
                if (s.staged == frameValues)
                    ok = s.sendStaged(FRAME);
            }
        }
        else
        {
            ok = s.flush();
        }
        // Packets made by this call use whatever room the first drain left.
        if (done < outCapacity)
            done += s.queue.drain(out + done, outCapacity - done);
        *produced = done;
        if (held)
            *held = static_cast<uint32_t>(s.queue.size());
        if (frameLength)
            *frameLength = frameValues; // constant: the caller's buffer holds one frame
        return ok ? 0 : MPEG4ENC_ERR_LIBRARY;
    }
    catch (...)
    {
        // An exception leaving a noexcept function would end the program, so it becomes an error
        // code.
        return MPEG4ENC_ERR_LIBRARY;
    }
}

void MPEG4ENC_Close(MPEG4ENC_Instance** handle) noexcept
{
    if (!handle)
        return;
    // The destructor drains and frees the codec; bytes still queued are discarded.
    delete *handle;
    *handle = nullptr;
}
