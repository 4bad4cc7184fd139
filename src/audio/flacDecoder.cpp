/*
 * Decodes a FLAC file on a thread of its own and hands the samples to the caller one frame at a
 * time. readHeader starts the thread and waits for the metadata; then writeFrame fills the single
 * buffer and sets the pending count, and decodeStep gives the samples to the sink and clears it,
 * so each side waits for the other. Both work on flacDecodeState under one lock and one condition
 * variable. Errors raised in the callbacks are stored there and thrown again on the caller's
 * thread. One object decodes one file.
 */
#include "audio/flacDecoder.h"

#include "metadata/metadata.h"
#include "metadata/vorbisCommentMapper.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/thread.h"
#include "support/uniString.h"

#include <FLAC/stream_decoder.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

inline constexpr logTag kFlacDecodeTag{"[FLAC DECODE]"};

const uint32_t DEFAULT_MAX_BLOCK = 65535;

// What the library's thread and the caller's thread share. One lock guards every member
// below it; the condition variable wakes both sides on each change and on the stop flag.
struct flacDecodeState final : stopWaker {
    FLAC__StreamDecoder* m_decoder = nullptr;
    bool m_initialised = false;  // FLAC thread until joined
    filePtr m_file;              // until the library takes it over

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_error = false;
    std::string m_errorText;
    std::unique_ptr<int16_t[]> m_buffer;  // one decoded frame, interleaved
    // Capacity of m_buffer; writeFrame refuses a frame that needs more.
    uint32_t m_bufferBytes = 0;
    uint32_t m_pending = 0;  // bytes waiting for the caller; 0 when the buffer is free
    // Starts true because nothing runs until readHeader clears it.
    bool m_done = true;      // the run ended or the owner asked it to stop
    bool m_streamInfoSeen = false;
    bool m_metadataDone = false;
    uint32_t m_channels = 0;
    uint32_t m_sampleRate = 0;
    uint32_t m_bitsPerSample = 0;
    uint64_t m_totalSamples = 0;
    metadata m_tags;
    vorbisCommentMapper m_mapper;

    // The first error is the one that tells why; what follows (the aborted run) only echoes it.
    void setErrorLocked(const std::string& text)
    {
        if (!m_error) m_errorText = text;
        m_error = true;
        m_wake.notify_all();
    }
    void setError(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        setErrorLocked(text);
    }
    void setDone()
    {
        // Changing the flag under the lock keeps the wake from falling between a waiter's test and
        // its sleep.
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
        m_wake.notify_all();
    }
    void wakeForStop() noexcept override
    {
        // Nothing is changed here, yet the lock is needed: without it the notify could come just
        // after a waiter tested stopFlag() and before it sleeps, and be lost.
        std::lock_guard<std::mutex> guard(m_lock);
        m_wake.notify_all();
    }
};

// Runs with m_lock held by the callback, so it must not call setError, which takes the same lock.
// It reports a bad format by throwing.
void onMetadata(flacDecodeState& s, const FLAC__StreamMetadata& block)
{
    if (block.type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = block.data.stream_info;
        if (info.channels != 1 && info.channels != 2)
            throw std::runtime_error("Bad FLAC channel count (" + std::to_string(info.channels) + ")");
        if (info.sample_rate < 8000 || info.sample_rate > 96000)
            throw std::runtime_error("Bad FLAC sample rate (" + std::to_string(info.sample_rate) + ")");
        // writeFrame narrows each sample to 16 bits, which would cut off the top of wider ones.
        if (info.bits_per_sample != 16)
            throw std::runtime_error("Bad FLAC bits per sample (" + std::to_string(info.bits_per_sample) + ")");
        s.m_channels = info.channels;
        s.m_sampleRate = info.sample_rate;
        s.m_bitsPerSample = info.bits_per_sample;
        s.m_totalSamples = info.total_samples;
        // A maximum block of 4096 with 2 channels gives room for 8192 samples, or 16384 bytes.
        // Zero in the stream info falls back to the largest size assumed here.
        const uint32_t maxBlock = info.max_blocksize ? info.max_blocksize : DEFAULT_MAX_BLOCK;
        s.m_buffer.reset(new int16_t[size_t(maxBlock) * info.channels]);
        s.m_bufferBytes = maxBlock * info.channels * 2;
        s.m_pending = 0;
        // Set after the checks and the allocation, so a throw above leaves it false.
        s.m_streamInfoSeen = true;
    } else if (block.type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& vc = block.data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i)
            s.m_mapper.addFlacComment(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length,
                                      s.m_tags);
    } else if (block.type == FLAC__METADATA_TYPE_PICTURE) {
        const FLAC__StreamMetadata_Picture& p = block.data.picture;
        s.m_mapper.addFlacPicture(p.mime_type ? p.mime_type : "", static_cast<uint32_t>(p.type),
                                  p.description ? reinterpret_cast<const char*>(p.description) : "", p.data,
                                  p.data_length, s.m_tags);
    }
}

// The caller is a C library, so no exception may leave this function. It cannot return a failure
// either: the stored error makes the next writeFrame abort the run.
void flacMetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) noexcept
{
    if (!block) return;
    flacDecodeState& s = *static_cast<flacDecodeState*>(client);
    std::lock_guard<std::mutex> guard(s.m_lock);
    try {
        onMetadata(s, *block);
        if (block->is_last) {
            s.m_mapper.finish(s.m_tags);
            s.m_metadataDone = true;
        }
    } catch (const std::exception& e) {
        s.setErrorLocked(e.what());
    } catch (...) {
        s.setErrorLocked("metadataCallback Unknown exception");
    }
    // Notifies on success too, because readHeader waits for the stream info and the last block.
    s.m_wake.notify_all();
}

FLAC__StreamDecoderWriteStatus writeFrame(flacDecodeState& s, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[])
{
    if (!frame) throw std::runtime_error("writeCallback null frame pointer");
    if (!buffer) throw std::runtime_error("writeCallback null buffer pointer");
    std::unique_lock<std::mutex> lock(s.m_lock);
    // Holds the library back until decodeStep has freed the buffer, so at most one decoded frame
    // waits and the file is read at the caller's pace.
    s.m_wake.wait(lock, [&] { return stopFlag() || s.m_done || s.m_error || s.m_pending == 0; });
    // A stop aborts without recording an error here.
    if (stopFlag() || s.m_done || s.m_error) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

    const FLAC__FrameHeader& h = frame->header;
    if (!s.m_streamInfoSeen) throw std::runtime_error("writeCallback stream info not set. Internal error.");
    if (h.sample_rate != s.m_sampleRate) throw std::runtime_error("FLAC mid stream sample rate changes not allowed.");
    if (h.channels != s.m_channels) throw std::runtime_error("FLAC mid stream channel changes not allowed.");
    if (h.bits_per_sample != s.m_bitsPerSample) throw std::runtime_error("FLAC mid stream bps changes not allowed.");
    // The product is taken in 64 bits so that it cannot wrap. With a 16384-byte buffer, a stereo
    // block of 4608 samples needs 18432 bytes and is refused.
    if (uint64_t(h.blocksize) * s.m_channels * 2 > s.m_bufferBytes)
        throw std::runtime_error("writeCallback samples in flac block exceed max specified in streaminfo metadata");
    if (!buffer[0]) throw std::runtime_error("FLAC error. No left channel ptr");
    if (s.m_channels == 2 && !buffer[1]) throw std::runtime_error("FLAC error. No right channel ptr");

    int16_t* out = s.m_buffer.get();
    // The library gives one array per channel, while the sink takes them interleaved: left 0,
    // right 0, left 1, right 1.
    for (uint32_t i = 0; i < h.blocksize; ++i)
        for (uint32_t c = 0; c < s.m_channels; ++c) *out++ = static_cast<int16_t>(buffer[c][i]);
    // From here the buffer belongs to the caller's thread until pending is 0 again.
    s.m_pending = h.blocksize * s.m_channels * 2;
    s.m_wake.notify_all();
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus flacWriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client) noexcept
{
    flacDecodeState& s = *static_cast<flacDecodeState*>(client);
    try {
        return writeFrame(s, frame, buffer);
    } catch (const std::exception& e) {
        // The lock taken in writeFrame was released when the exception left it, so setError can
        // take it again without a deadlock.
        s.setError(e.what());
    } catch (...) {
        s.setError("writeCallback Unknown exception");
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void flacErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) noexcept
{
    // The library may carry on after such an error, but the recorded text makes writeFrame abort
    // at the next frame, so one damaged spot ends the decoding.
    static_cast<flacDecodeState*>(client)->setError(FLAC__StreamDecoderErrorStatusString[status]);
}

// The body of the FLAC thread: the whole run of the library over the file.
struct flacDecodeThread {
    explicit flacDecodeThread(flacDecodeState& s) : m_state(s) {}
    int operator()()
    {
        flacDecodeState& s = m_state;
        try {
            {
                // The owner may already have been destroying the decoder before this thread got
                // going; then the library is not started and the file stays with m_file.
                std::lock_guard<std::mutex> guard(s.m_lock);
                if (s.m_done || s.m_error) return 0;
            }
            const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_FILE(
                s.m_decoder, s.m_file.get(), &flacWriteCallback, &flacMetadataCallback, &flacErrorCallback, &s);
            if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK)
                throw std::runtime_error(FLAC__StreamDecoderInitStatusString[status]);
            // From here the library closes the file when it is finished.
            (void)s.m_file.release();
            s.m_initialised = true;
            // The callbacks run inside this call, on this thread. A run that writeFrame aborted
            // also returns false here, and an error recorded earlier keeps its text.
            if (!FLAC__stream_decoder_process_until_end_of_stream(s.m_decoder))
                throw std::runtime_error(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(s.m_decoder)]);
        } catch (const std::exception& e) {
            s.setError(e.what());
        } catch (...) {
            s.setError("Unknown exception");
        }
        // Comes after any setError, since decodeStep waits for done and then looks for the error.
        s.setDone();
        return 0;
    }
    flacDecodeState& m_state;
};

}  // namespace

struct decflac::impl {
    flacDecodeState m_state;
    // Declared after m_state, which the thread's body refers to, so it is made later and destroyed
    // earlier.
    Tthread<flacDecodeThread> m_thread{m_state};
    bool m_started = false;
    bool m_wakerAdded = false;
    pcmSink* m_sink = nullptr;
};

decflac::decflac() : m_impl(new impl)
{
    flacDecodeState& s = m_impl->m_state;
    s.m_decoder = FLAC__stream_decoder_new();
    if (!s.m_decoder) throw std::runtime_error("Error creating FLAC decoder");
    // By default the library reports only the stream info. With every type enabled, tags and
    // pictures arrive, and so does the last block whatever its type, which readHeader waits for.
    if (!FLAC__stream_decoder_set_metadata_respond_all(s.m_decoder)) {
        // The destructor does not run when the constructor throws, so the decoder is freed here.
        FLAC__stream_decoder_delete(s.m_decoder);
        throw std::runtime_error("Error calling FLAC__stream_deocder_set_netadata_respond_all()");
    }
    addStopWaker(&s);
    m_impl->m_wakerAdded = true;
}

// The order matters: the thread uses the decoder and the state, so it is joined first. The waker
// goes next, before the state it points to, and the decoder last.
decflac::~decflac()
{
    flacDecodeState& s = m_impl->m_state;
    if (m_impl->m_started) {
        s.setDone();  // a waiting write callback aborts the run
        m_impl->m_thread.join();
    }
    if (m_impl->m_wakerAdded) removeStopWaker(&s);
    if (s.m_initialised) FLAC__stream_decoder_finish(s.m_decoder);  // closes the file
    FLAC__stream_decoder_delete(s.m_decoder);
}

decoderOpenResult decflac::open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink)
{
    // Kept by reference, so the sink must outlive the decoding. After readHeader alone it stays
    // null, and decodeStep then discards the frames.
    m_impl->m_sink = &sink;
    return readHeader(std::move(file), name, tags);
}

decoderOpenResult decflac::readHeader(filePtr file, const uniString::utf8&, metadata& tags)
{
    if (!file) throw std::logic_error("readHeader no file");
    if (m_impl->m_started) throw std::logic_error("readHeader called twice");
    flacDecodeState& s = m_impl->m_state;
    s.m_file = std::move(file);
    {
        std::lock_guard<std::mutex> guard(s.m_lock);
        // Must come before the start: a thread that finds done set returns at once.
        s.m_done = false;
    }
    m_impl->m_thread.start();
    m_impl->m_started = true;

    decoderOpenResult result;
    std::unique_lock<std::mutex> lock(s.m_lock);
    // A stream whose last metadata block lacks its flag never sets metadata done; the end
    // of the run ends the wait then.
    s.m_wake.wait(lock, [&] {
        return stopFlag() || s.m_error || s.m_done || (s.m_streamInfoSeen && s.m_metadataDone);
    });
    if (stopFlag()) {
        tags.clear();
        return result;
    }
    // Thrown here on the caller's thread, even when the stream info had been read before the
    // error.
    if (s.m_error) throw std::runtime_error(s.m_errorText);
    if (!s.m_streamInfoSeen) throw std::runtime_error("Bad FLAC file. No stream info");
    if (!s.m_metadataDone) {
        s.m_mapper.finish(s.m_tags);
        s.m_metadataDone = true;
    }
    tags = s.m_tags;
    const uint64_t total = s.m_totalSamples;
    const uint32_t rate = s.m_sampleRate;
    lock.unlock();
    // A total of 0 means that the stream does not state its length. Otherwise 1323000 samples at
    // 44100 Hz give 30 seconds, whatever the channel count.
    if (total == 0 || rate == 0)
        kFlacDecodeTag.warning("Could not calculate file length");
    else
        result.seconds = static_cast<double>(total) / rate;
    result.length = static_cast<int64_t>(total);
    return result;
}

bool decflac::decodeStep()
{
    flacDecodeState& s = m_impl->m_state;
    if (!m_impl->m_started) return false;
    std::unique_lock<std::mutex> lock(s.m_lock);
    // The wait leaves out m_error on purpose of order: a frame still pending is delivered first,
    // and a failed run sets done after its error.
    s.m_wake.wait(lock, [&] { return s.m_pending > 0 || stopFlag() || s.m_done; });
    if (s.m_pending == 0) {
        if (!stopFlag() && s.m_error) throw std::runtime_error(s.m_errorText);
        // After a program stop the run may still be going; done makes its next write abort.
        s.m_done = true;
        s.m_wake.notify_all();
        return false;
    }
    const uint32_t rate = s.m_sampleRate;
    const uint32_t channels = s.m_channels;
    const uint32_t bytes = s.m_pending;
    const int16_t* data = s.m_buffer.get();
    lock.unlock();
    // The FLAC thread leaves the buffer alone while pending is set, so the sink reads it
    // without the lock and may block on the encoders meanwhile.
    if (m_impl->m_sink) m_impl->m_sink->putPcm(rate, channels, data, bytes);
    lock.lock();
    // Cleared only after the sink has returned, or writeFrame could overwrite samples still being
    // read.
    s.m_pending = 0;
    s.m_wake.notify_all();
    return true;
}

namespace {
// Being noreturn, it lets the two live steps end without a return value. Any source other than dj
// and relay is named as capture.
[[noreturn]] void refuseLive(const liveFeed& feed)
{
    if (feed.source == liveSourceKind::dj) throw std::runtime_error("FLAC decoder cannot be used for a DJ source");
    if (feed.source == liveSourceKind::relay)
        throw std::runtime_error("FLAC decoder cannot be used for a Vantor source");
    throw std::runtime_error("FLAC decoder cannot be used for a capture source");
}
}  // namespace

uint32_t decflac::feedStep(const liveFeed& feed) { refuseLive(feed); }

bool decflac::finalizeStep(const liveFeed& feed) { refuseLive(feed); }
