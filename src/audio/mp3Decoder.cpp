#include "audio/mp3Decoder.h"

#include "config/config.h"
#include "metadata/id3Reader.h"
#include "metadata/metadata.h"
#include "audio/mpegAudioHeader.h"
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

uint32_t decmp3::feedStep(const liveFeed& feed)
{
    impl::checkFeed(feed);
    impl& d = *m_impl;
    uint32_t room = 0;
    if (mp3decFailed(mp3decInputSpace(d.m_kit.get(), &room)))
        throw std::runtime_error("Error getting free input space in feed mp3 decoder");
    const uint32_t amount = std::min({room, feed.input.fill(), KIT_BUFFER_BYTES});
    if (amount > 0) {
        const uint32_t got = feed.input.read(d.m_input.get(), amount);
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(d.m_kit.get(), d.m_input.get(), got, &used)))
            throw std::runtime_error("Error calling mp3decFill() in feed decoder");
        if (used != got)
            throw std::runtime_error("Unexpected result in live mp3decFill. amt_used (" + std::to_string(used) +
                                     " != amt(" + std::to_string(got) + ")  mp3FeedAmt=" + std::to_string(room));
    } else {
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
    if (mp3decFailed(mp3decSetInputEof(d.m_kit.get()))) throw std::runtime_error("Error calling mp3decSetInputEof()");
    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(d.m_kit.get(), d.m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written == 0) return false;
    d.deliver(feed.sink, written, "feedFinalize");
    return true;
}
