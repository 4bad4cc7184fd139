#include "audio/mp3Decoder.h"

#include "audio/decoderFactory.h"
#include "audio/dspChains.h"
#include "config/config.h"
#include "metadata/id3Reader.h"
#include "metadata/metadata.h"
#include "audio/mpegAudioHeader.h"
#include "platform/mp3DecoderKit.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/logger.h"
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

void log(const WEX_logger::message& m)
{
    if (g_logger) g_logger->log(m);
}

abstractDecoder* makeDecoder() { return new decmp3; }

const decoderRegistration s_mp3("mp3", makeDecoder);
const decoderRegistration s_mpeg("mpeg", makeDecoder);

}  // namespace

struct decmp3::impl {
    std::string m_prefix;
    mp3decInstance* m_kit = nullptr;

    std::unique_ptr<uint8_t[]> m_readBuffer;  // only for files
    uint32_t m_readPos = 0;
    uint32_t m_bytesInBuffer = 0;
    FILE* m_file = nullptr;
    uint64_t m_remaining = 0;  // audio bytes not yet handed to the kit
    bool m_inputEnded = true;

    std::unique_ptr<uint8_t[]> m_input{new uint8_t[KIT_BUFFER_BYTES]};
    std::unique_ptr<int16_t[]> m_output{new int16_t[KIT_BUFFER_BYTES / 2]};
    pcmCallback m_callback = nullptr;

    ~impl()
    {
        if (m_kit) mp3decClose(m_kit);
    }

    void openKit(uint32_t inputKind)
    {
        if (m_kit) {
            mp3decClose(m_kit);
            m_kit = nullptr;
        }
        if (mp3decFailed(mp3decOpen(&m_kit, inputKind, 0, 0)))
            throw std::runtime_error("Error opening mp3 decoder instance");
    }

    uint32_t fillFromFile(uint8_t* to, uint32_t room);
    int feedDecode(circularBuffer* fifo, pcmCallback pcm);
    bool feedFinalize(pcmCallback pcm);
};

decmp3::decmp3() : m_impl(new impl)
{
    m_impl->m_prefix = TAG + std::to_string(rand());
    // A live stream until readHeader says it is a file.
    m_impl->openKit(MP3DEC_INPUT_STREAM);
}

decmp3::~decmp3() = default;

decoderOpenResult decmp3::open(FILE* file, const uniString::utf8& name, metadata& tags, pcmCallback callback)
{
    m_impl->m_callback = callback;
    decoderOpenResult r;
    readHeader(name, file, tags, r.length, r.seconds);
    return r;
}

void decmp3::readHeader(const uniString::utf8& name, FILE* file, metadata& tags, int64_t& length,
                        double& seconds)
{
    if (!file) throw std::logic_error("readHeader no file");
    impl& d = *m_impl;
    // A file resynchronises only so far, and one without any frame fails.
    d.openKit(MP3DEC_INPUT_FILE);
    d.m_readBuffer.reset(new uint8_t[READ_BUFFER_BYTES]);
    d.m_readPos = d.m_bytesInBuffer = 0;
    d.m_file = nullptr;
    d.m_inputEnded = true;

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
        seconds = static_cast<double>(audioLength) * 8.0 / header.bitRate;
    else
        log(logMsgWarning(uniString::utf8(d.m_prefix + " Could not calculate file length")));

    d.m_readPos = 0;
    d.m_file = file;
    d.m_inputEnded = false;
    length = audioLength;
}

uint32_t decmp3::impl::fillFromFile(uint8_t* to, uint32_t room)
{
    uint32_t loaded = 0;
    if (!m_file || !m_readBuffer) return 0;
    while (loaded < room) {
        if (m_readPos == m_bytesInBuffer) {
            if (m_remaining == 0) break;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_BUFFER_BYTES, m_remaining));
            m_bytesInBuffer = static_cast<uint32_t>(fread(m_readBuffer.get(), 1, want, m_file));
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
    if (mp3decFailed(mp3decInputSpace(d.m_kit, &room)))
        throw std::runtime_error("Error getting free input space in mp3 decoder");
    const uint32_t loaded = d.fillFromFile(d.m_input.get(), room);
    const bool endNow = !d.m_inputEnded && loaded < room;
    d.m_inputEnded = loaded < room;

    if (loaded > 0) {
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(d.m_kit, d.m_input.get(), loaded, &used)))
            throw std::runtime_error("Error calling mp3decFill()");
        if (used != loaded)
            throw std::runtime_error("Unexpected result in mp3decFill. amt_used (" + std::to_string(used) +
                                     " != amt_loaded(" + std::to_string(loaded) +
                                     ")  mp3FeedAmt=" + std::to_string(room));
    }
    if (endNow) {
        log(logMsgInfo(uniString::utf8(d.m_prefix + " eof")));
        if (mp3decFailed(mp3decSetInputEof(d.m_kit))) throw std::runtime_error("Error calling mp3decSetInputEof()");
    }

    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(d.m_kit, d.m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written > 0) {
        if (g_config.mp3decdebug())
            log(logMsgDebug(uniString::utf8(d.m_prefix + " decoded bytes=" + std::to_string(written))));
        const mp3decStreamInfo* info = mp3decGetStreamInfo(d.m_kit);
        if (!info) throw std::runtime_error("diskDecodeError getting decoded stream information");
        if (d.m_callback) d.m_callback(info->sampleRate, info->channels, d.m_output.get(), written);
        return true;
    }
    return !d.m_inputEnded;
}

int decmp3::impl::feedDecode(circularBuffer* fifo, pcmCallback pcm)
{
    if (!fifo) throw std::logic_error("feedDecode no input ring");
    uint32_t room = 0;
    if (mp3decFailed(mp3decInputSpace(m_kit, &room)))
        throw std::runtime_error("Error getting free input space in feed mp3 decoder");
    const uint32_t amount = std::min({room, fifo->fill(), KIT_BUFFER_BYTES});
    if (amount > 0) {
        const uint32_t got = fifo->read(m_input.get(), amount);
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(m_kit, m_input.get(), got, &used)))
            throw std::runtime_error("Error calling mp3decFill() in feed decoder");
        if (used != got)
            throw std::runtime_error("Unexpected result in live mp3decFill. amt_used (" + std::to_string(used) +
                                     " != amt(" + std::to_string(got) + ")  mp3FeedAmt=" + std::to_string(room));
    } else {
        selectSleep(0, 10000);  // a stalled stream must not make the decode thread spin
    }

    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(m_kit, m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written == 0) return 0;
    const mp3decStreamInfo* info = mp3decGetStreamInfo(m_kit);
    if (!info) throw std::runtime_error("feedDecodeError getting live decoded stream information");
    pcm(info->sampleRate, info->channels, m_output.get(), written);
    return static_cast<int>(written);
}

bool decmp3::impl::feedFinalize(pcmCallback pcm)
{
    if (mp3decFailed(mp3decSetInputEof(m_kit))) throw std::runtime_error("Error calling mp3decSetInputEof()");
    uint32_t written = 0;
    if (mp3decFailed(mp3decDecode(m_kit, m_output.get(), KIT_BUFFER_BYTES, &written)))
        throw std::runtime_error("Error calling mp3decDecode()");
    if (written == 0) return false;
    const mp3decStreamInfo* info = mp3decGetStreamInfo(m_kit);
    if (!info) throw std::runtime_error("feedFinalizeError getting live decoded stream information");
    pcm(info->sampleRate, info->channels, m_output.get(), written);
    return true;
}

int decmp3::djDecodeStep() { return m_impl->feedDecode(g_djAudioFifo, djPcm); }
bool decmp3::djFinalizeStep() { return m_impl->feedFinalize(djPcm); }
int decmp3::relayDecodeStep() { return m_impl->feedDecode(g_relayAudioFifo, relayPcm); }
bool decmp3::relayFinalizeStep() { return m_impl->feedFinalize(relayPcm); }

int decmp3::captureDecodeStep() { throw std::runtime_error("mp3 decoder cannot be used for a capture source"); }
bool decmp3::captureFinalizeStep() { throw std::runtime_error("mp3 decoder cannot be used for a capture source"); }

int decmp3::djPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount)
{
    if (!g_dspChains) throw std::logic_error("djPcm no gain chains");
    g_dspChains->processDJ(sampleRate, channels, data, byteCount);
    return 0;
}

int decmp3::relayPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount)
{
    if (!g_dspChains) throw std::logic_error("relayPcm no gain chains");
    g_dspChains->processRelay(sampleRate, channels, data, byteCount);
    return 0;
}
