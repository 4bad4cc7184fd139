#include "audio/mp3Decoder.h"

#include "config/config.h"
#include "metadata/id3Reader.h"
#include "metadata/metadata.h"
#include "audio/mpegAudioHeader.h"
#include "audio/mpegFrameSync.h"
#include "platform/mp3DecoderKit.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/thread.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const char* const TAG = "[MP3 DECODE] ";
const uint32_t READ_BUFFER_BYTES = 2048000;  // 2,048,000, not 2 MiB
const uint32_t KIT_BUFFER_BYTES = 131072;    // input on its way to the kit; output block
const size_t ID3V1_BYTES = 128;
// Bytes of a live stream without one MPEG audio frame after which it is named as no MPEG audio.
const uint64_t NO_FRAMES_BYTES = 65536;

// Between a live ring and the kit: only MPEG audio frames, found by the usual resync, reach
// the kit. Anything else under an MPEG label (AAC in ADTS packets, Ogg pages, junk) would be
// decoded from false frame headers into loud noise.
struct liveSieve final : mpegFrameSync::receiver {
    void frameFound(const mpegFrameSync::frame& f) override
    {
        if (f.type == mpegFrameSync::kind::adts) {
            m_adtsFound = true;
            return;
        }
        std::memcpy(m_to + m_count, f.data, f.bytes);
        m_count += f.bytes;
        m_looseSinceFrame = 0;
    }
    void looseBytes(const uint8_t* data, size_t n) override
    {
        m_looseSinceFrame += n;
        static const char ogg[] = "OggS";
        for (size_t i = 0; !m_oggFound && i + 4 <= n; ++i)
            if (std::memcmp(data + i, ogg, 4) == 0) m_oggFound = true;
    }

    uint8_t* m_to = nullptr;  // the kit's input, room for every frame of one step
    uint32_t m_count = 0;
    uint64_t m_looseSinceFrame = 0;
    bool m_adtsFound = false;
    bool m_oggFound = false;
};

}  // namespace

struct decmp3::impl {
    std::string m_prefix;
    mp3decHandle m_kit;

    std::unique_ptr<uint8_t[]> m_readBuffer;  // only for files
    uint32_t m_readPos = 0;
    uint32_t m_bytesInBuffer = 0;
    filePtr m_file;
    uint64_t m_remaining = 0;  // audio bytes not yet handed to the kit
    bool m_inputEnded = true;

    std::unique_ptr<uint8_t[]> m_input{new uint8_t[KIT_BUFFER_BYTES]};
    std::unique_ptr<int16_t[]> m_output{new int16_t[KIT_BUFFER_BYTES / 2]};
    pcmSink* m_sink = nullptr;

    // Live use only, made by the first feed step.
    std::unique_ptr<uint8_t[]> m_raw;  // the ring's bytes on their way through the sieve
    std::unique_ptr<mpegFrameSync> m_sync;
    liveSieve m_sieve;
    bool m_toldNotMpeg = false;

    void openKit(uint32_t inputKind)
    {
        if (mp3decFailed(m_kit.open(inputKind))) throw std::runtime_error("Error opening mp3 decoder instance");
    }

    uint32_t fillFromFile(uint8_t* to, uint32_t room);
    // The capture feed is raw PCM, not MPEG audio.
    static void checkFeed(const liveFeed& feed)
    {
        if (feed.source == liveSourceKind::capture)
            throw std::runtime_error("mp3 decoder cannot be used for a capture source");
    }
    void deliver(pcmSink& sink, uint32_t written, const char* what);
    // Up to amount bytes of the ring through the sieve; the count of frame bytes put into
    // m_input.
    uint32_t sieve(circularBuffer& ring, uint32_t amount, liveSourceKind source);
    void tellNotMpeg(liveSourceKind source);
};

decmp3::decmp3() : m_impl(new impl)
{
    m_impl->m_prefix = TAG + std::to_string(rand());
    // A live stream until readHeader says it is a file.
    m_impl->openKit(MP3DEC_INPUT_STREAM);
}

decmp3::~decmp3() = default;

decoderOpenResult decmp3::open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink)
{
    m_impl->m_sink = &sink;
    return readHeader(std::move(file), name, tags);
}

decoderOpenResult decmp3::readHeader(filePtr owned, const uniString::utf8& name, metadata& tags)
{
    if (!owned) throw std::logic_error("readHeader no file");
    impl& d = *m_impl;
    d.m_file = std::move(owned);
    FILE* const file = d.m_file.get();
    // A file resynchronises only so far, and one without any frame fails.
    d.openKit(MP3DEC_INPUT_FILE);
    d.m_readBuffer.reset(new uint8_t[READ_BUFFER_BYTES]);
    d.m_readPos = d.m_bytesInBuffer = 0;
    d.m_inputEnded = true;
    decoderOpenResult result;

    int64_t fileSize = 0;
    if (fseeko(file, 0, SEEK_END) == 0) fileSize = std::max<int64_t>(0, ftello(file));

    int64_t tagSize = 0;
    int64_t tagOffset = 0;
    if (!readID3Tags(name, file, tagSize, tagOffset, tags)) {
        tags.clear();
        tagSize = tagOffset = 0;
    }
    // A tag claiming more than the file holds leaves no audio rather than a wrapped length.
    int64_t audioLength = fileSize > tagSize ? fileSize - tagSize : 0;
    const bool tagAtEnd = tagOffset > 0;
    if (!tagAtEnd && tagSize > 0 && audioLength >= static_cast<int64_t>(ID3V1_BYTES)) {
        // An ID3v1 tag behind the ID3v2 one is not audio either.
        char marker[3] = {0, 0, 0};
        if (fseeko(file, fileSize - static_cast<int64_t>(ID3V1_BYTES), SEEK_SET) == 0 &&
            fread(marker, 1, 3, file) == 3 && std::memcmp(marker, "TAG", 3) == 0)
            audioLength -= ID3V1_BYTES;
    }
    if (fseeko(file, tagAtEnd ? 0 : tagSize, SEEK_SET) != 0) audioLength = 0;

    d.m_remaining = static_cast<uint64_t>(audioLength);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(READ_BUFFER_BYTES, d.m_remaining));
    d.m_bytesInBuffer = static_cast<uint32_t>(fread(d.m_readBuffer.get(), 1, first, file));

    const audioFrameInfo header = parseMPEGAudioHeader(d.m_readBuffer.get(), d.m_bytesInBuffer);
    if (header.valid)
        result.seconds = static_cast<double>(audioLength) * 8.0 / header.bitRate;
    else
        logText::warning(d.m_prefix + " Could not calculate file length");

    d.m_readPos = 0;
    d.m_inputEnded = false;
    result.length = audioLength;
    return result;
}

uint32_t decmp3::impl::fillFromFile(uint8_t* to, uint32_t room)
{
    uint32_t loaded = 0;
    if (!m_file || !m_readBuffer) return 0;
    while (loaded < room) {
        if (m_readPos == m_bytesInBuffer) {
            if (m_remaining == 0) break;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_BUFFER_BYTES, m_remaining));
            m_bytesInBuffer = static_cast<uint32_t>(fread(m_readBuffer.get(), 1, want, m_file.get()));
            m_readPos = 0;
            if (m_bytesInBuffer == 0) break;  // shorter than when it was measured
            continue;
        }
        const uint32_t n = std::min(m_bytesInBuffer - m_readPos, room - loaded);
        std::memcpy(to + loaded, m_readBuffer.get() + m_readPos, n);
        m_readPos += n;
        loaded += n;
        m_remaining -= std::min<uint64_t>(n, m_remaining);
    }
    return loaded;
}

bool decmp3::decodeStep()
{
    impl& d = *m_impl;
    uint32_t room = 0;
    if (mp3decFailed(mp3decInputSpace(d.m_kit.get(), &room)))
        throw std::runtime_error("Error getting free input space in mp3 decoder");
    const uint32_t loaded = d.fillFromFile(d.m_input.get(), room);
    const bool endNow = !d.m_inputEnded && loaded < room;
    d.m_inputEnded = loaded < room;

    if (loaded > 0) {
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(d.m_kit.get(), d.m_input.get(), loaded, &used)))
            throw std::runtime_error("Error calling mp3decFill()");
        if (used != loaded)
            throw std::runtime_error("Unexpected result in mp3decFill. amt_used (" + std::to_string(used) +
                                     " != amt_loaded(" + std::to_string(loaded) +
                                     ")  mp3FeedAmt=" + std::to_string(room));
    }
    if (endNow) {
        logText::info(d.m_prefix + " eof");
        if (mp3decFailed(mp3decSetInputEof(d.m_kit.get())))
            throw std::runtime_error("Error calling mp3decSetInputEof()");
    }

    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(d.m_kit.get(), d.m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written > 0) {
        if (g_config.mp3decdebug()) logText::debug(d.m_prefix + " decoded bytes=" + std::to_string(written));
        const mp3decStreamInfo* info = mp3decGetStreamInfo(d.m_kit.get());
        if (!info) throw std::runtime_error("diskDecodeError getting decoded stream information");
        if (d.m_sink) d.m_sink->putPcm(info->sampleRate, info->channels, d.m_output.get(), written);
        return true;
    }
    return !d.m_inputEnded;
}

void decmp3::impl::deliver(pcmSink& sink, uint32_t written, const char* what)
{
    const mp3decStreamInfo* info = mp3decGetStreamInfo(m_kit.get());
    if (!info) throw std::runtime_error(std::string(what) + "Error getting live decoded stream information");
    sink.putPcm(info->sampleRate, info->channels, m_output.get(), written);
}

uint32_t decmp3::impl::sieve(circularBuffer& ring, uint32_t amount, liveSourceKind source)
{
    if (!m_sync) {
        m_sync.reset(new mpegFrameSync(true));
        m_raw.reset(new uint8_t[KIT_BUFFER_BYTES]);
    }
    const uint32_t got = ring.read(m_raw.get(), amount);
    m_sieve.m_to = m_input.get();
    m_sieve.m_count = 0;
    m_sync->add(m_raw.get(), got, m_sieve);
    tellNotMpeg(source);
    return m_sieve.m_count;
}

void decmp3::impl::tellNotMpeg(liveSourceKind source)
{
    if (m_toldNotMpeg) return;
    std::string found;
    if (m_sieve.m_adtsFound)
        found = "AAC frames (ADTS)";
    else if (m_sieve.m_looseSinceFrame >= NO_FRAMES_BYTES)
        found = m_sieve.m_oggFound ? "Ogg pages" : std::to_string(m_sieve.m_looseSinceFrame) + " bytes without a frame";
    if (found.empty()) return;
    m_toldNotMpeg = true;
    logText::warning(m_prefix + (source == liveSourceKind::dj ? " The DJ stream" : " The relay stream") +
                     " is not MPEG audio (" + found + "): it is heard as silence");
}

uint32_t decmp3::feedStep(const liveFeed& feed)
{
    impl::checkFeed(feed);
    impl& d = *m_impl;
    uint32_t room = 0;
    if (mp3decFailed(mp3decInputSpace(d.m_kit.get(), &room)))
        throw std::runtime_error("Error getting free input space in feed mp3 decoder");
    // The sieve may add the frame it held back to what it reads: room for that is kept.
    const uint32_t slack = static_cast<uint32_t>(mpegFrameSync::kMostHeld);
    const uint32_t waiting = feed.input.fill();
    const uint32_t amount = std::min({room > slack ? room - slack : 0u, waiting, KIT_BUFFER_BYTES - slack});
    const uint32_t got = amount > 0 ? d.sieve(feed.input, amount, feed.source) : 0;
    if (got > 0) {
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(d.m_kit.get(), d.m_input.get(), got, &used)))
            throw std::runtime_error("Error calling mp3decFill() in feed decoder");
        if (used != got)
            throw std::runtime_error("Unexpected result in live mp3decFill. amt_used (" + std::to_string(used) +
                                     " != amt(" + std::to_string(got) + ")  mp3FeedAmt=" + std::to_string(room));
    } else if (waiting == 0) {
        selectSleep(0, 10000);  // a stalled stream must not make the decode thread spin
    }

    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(d.m_kit.get(), d.m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written == 0) return 0;
    d.deliver(feed.sink, written, "feedDecode");
    return written;
}

bool decmp3::finalizeStep(const liveFeed& feed)
{
    impl::checkFeed(feed);
    impl& d = *m_impl;
    if (d.m_sync) {
        // The frames the sieve still held behind a header that waited for more.
        d.m_sieve.m_to = d.m_input.get();
        d.m_sieve.m_count = 0;
        d.m_sync->finish(d.m_sieve);
        d.m_sync.reset();
        uint32_t room = 0, used = 0;
        if (d.m_sieve.m_count > 0 && !mp3decFailed(mp3decInputSpace(d.m_kit.get(), &room)))
            (void)mp3decFill(d.m_kit.get(), d.m_input.get(), std::min(room, d.m_sieve.m_count), &used);
    }
    if (mp3decFailed(mp3decSetInputEof(d.m_kit.get()))) throw std::runtime_error("Error calling mp3decSetInputEof()");
    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(d.m_kit.get(), d.m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written == 0) return false;
    d.deliver(feed.sink, written, "feedFinalize");
    return true;
}
