/*
 * Finds the format and the samples of a RIFF WAVE file by walking its chunks, then passes the
 * samples on unchanged. readHeader must succeed first: it leaves the file at the first data byte
 * and sets the byte count that decodeStep runs down. open also stores the sink those blocks go to.
 * feedStep works without a file: it takes PCM from a live ring, its format from the configuration
 * and its sink from the feed, sharing only the block buffer with the file path.
 */
#include "audio/wavDecoder.h"

#include "config/config.h"
#include "metadata/metadata.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/thread.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A multiple of both frame sizes: a full block holds 2,048 mono or 1,024 stereo frames.
const uint32_t BLOCK_BYTES = 4096;

// Low byte first, whatever the host's byte order: 0x44 0xAC gives 0xAC44, which is 44100.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted
    // by 24 would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The first 16 bytes of the "fmt " chunk.
struct wavFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bytesPerSecond = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
};

}  // namespace

struct decwav::impl {
    // Aligned because the same bytes are handed to the sink as 16-bit samples.
    alignas(8) uint8_t m_block[BLOCK_BYTES];
    filePtr m_file;
    uint32_t m_remaining = 0;  // data bytes not yet delivered
    // True until a header has been accepted, so a decodeStep before that reads nothing.
    bool m_endReached = true;
    wavFormat m_format;
    int64_t m_dataOffset = 0;
    uint32_t m_dataSize = 0;
    // Stays null when readHeader is used without open; decodeStep then reads on but delivers
    // nothing.
    pcmSink* m_sink = nullptr;

    // 16-bit samples: a frame is two bytes per channel. Blocks hold whole frames only.
    uint32_t frameBytes() const { return 2u * std::max<uint32_t>(1, m_format.channels); }
};

decwav::decwav() : m_impl(new impl) {}

decwav::~decwav() = default;

decoderOpenResult decwav::open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink)
{
    m_impl->m_sink = &sink;
    return readHeader(std::move(file), name, tags);
}

decoderOpenResult decwav::readHeader(filePtr owned, const uniString::utf8&, metadata& tags)
{
    if (!owned) throw std::logic_error("readHeader no file");
    impl& d = *m_impl;
    d.m_file = std::move(owned);
    // Stays set until every check below has passed, so after a refused file decodeStep reads no
    // data.
    d.m_endReached = true;
    FILE* const file = d.m_file.get();
    decoderOpenResult result;
    uint8_t word[4];
    if (fseeko(file, 0, SEEK_SET) != 0 || fread(word, 1, 4, file) < 4)
        throw std::runtime_error("Bad WAV file. No RIFF chunk");
    if (std::memcmp(word, "RIFF", 4) != 0) throw std::runtime_error("BAD WAV file. No RIFF chunk");
    if (fread(word, 1, 4, file) < 4) throw std::runtime_error("BAD WAV file. RIFF chunk has no size");
    if (fread(word, 1, 4, file) < 4 || std::memcmp(word, "WAVE", 4) != 0)
        throw std::runtime_error("BAD WAV File. RIFF CHUNK does not have WAVE designator");

    bool haveFormat = false;
    bool haveData = false;
    wavFormat format;
    int64_t dataOffset = 0;
    uint32_t dataSize = 0;
    // The two chunks may come in either order, and others are skipped by their size. With a
    // 16-byte fmt chunk directly after the 12-byte RIFF head, its content starts at 20, the data
    // header at 36 and the samples at 44. If one kind repeats before the other is found, the last
    // one counts.
    while (!haveFormat || !haveData) {
        char id[4];
        if (fread(id, 1, 4, file) < 4) throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
        if (fread(word, 1, 4, file) < 4)
            throw std::runtime_error("BAD WAV File. Chunk " + std::string(id, 4) + " is missing size");
        const uint32_t size = le32(word);
        // The content's start, after the 8-byte chunk header. The seek to the next chunk counts
        // from here, so it does not depend on how much of the content was read.
        const int64_t start = ftello(file);
        if (start < 0) throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
        if (std::memcmp(id, "fmt ", 4) == 0) {
            // Larger fmt chunks (extensions) have their extra bytes skipped; what a short one
            // lacks stays zero and is refused below.
            uint8_t raw[16] = {};
            const size_t got = fread(raw, 1, sizeof raw, file);
            (void)got;
            format.formatTag = le16(raw);
            format.channels = le16(raw + 2);
            format.sampleRate = le32(raw + 4);
            format.bytesPerSecond = le32(raw + 8);
            format.blockAlign = le16(raw + 12);
            format.bitsPerSample = le16(raw + 14);
            haveFormat = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            dataOffset = start;
            dataSize = size;
            haveData = true;
        }
        // No pad byte after odd sizes: the next header follows the declared data.
        if (fseeko(file, start + static_cast<int64_t>(size), SEEK_SET) != 0)
            throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
    }

    if (format.formatTag != 1) throw std::runtime_error("BAD WAV File. Only raw PCM data is supported.");
    if (format.bitsPerSample != 16) throw std::runtime_error("BAD WAV File. Only 16 bit samples are supported.");
    if (format.channels != 1 && format.channels != 2)
        throw std::runtime_error("BAD WAV File. Only 1 or 2 channels are supported.");

    d.m_format = format;
    d.m_dataOffset = dataOffset;
    d.m_dataSize = dataSize;
    // The walk has moved past the data, so the position goes back to its first byte for
    // decodeStep.
    if (fseeko(file, dataOffset, SEEK_SET) != 0) throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
    d.m_endReached = false;
    d.m_remaining = dataSize;

    // The length rests on the header's own byte rate: 882,000 data bytes at 176,400 a second give
    // 5 seconds. A rate of 0 would divide by zero, so seconds then keeps its default.
    if (format.bytesPerSecond == 0)
        logText::warning("[WAV DECODE] Could not calculate file length");
    else
        result.seconds = static_cast<double>(dataSize) / static_cast<double>(format.bytesPerSecond);
    tags.clear();  // WAV files carry no tags for the system
    result.length = dataSize;
    return result;
}

bool decwav::decodeStep()
{
    impl& d = *m_impl;
    uint32_t got = 0;
    if (d.m_file && !d.m_endReached) {
        const uint32_t frame = d.frameBytes();
        // Rounds down to whole frames: with 10 bytes left in stereo it asks for 8, and the next
        // step, with 2 left, asks for none and ends the file.
        const uint32_t want = std::min(BLOCK_BYTES, d.m_remaining) / frame * frame;
        if (want > 0) got = static_cast<uint32_t>(fread(d.m_block, 1, want, d.m_file.get()));
        // A stereo read cut off at 4,095 bytes keeps 4,092.
        got -= got % frame;  // a short file may end inside a frame
    }
    // Once set, this skips the read above, so later calls also deliver an empty block and return
    // false.
    d.m_endReached = got == 0;
    // Cannot wrap below zero, because the read asked for no more than what remained.
    d.m_remaining -= got;
    if (d.m_sink)
        d.m_sink->putPcm(d.m_format.sampleRate, d.m_format.channels, reinterpret_cast<const int16_t*>(d.m_block), got);
    return got > 0;
}

namespace {
// Only the sound card's raw PCM is WAV material.
void checkFeed(const liveFeed& feed)
{
    if (feed.source == liveSourceKind::dj) throw std::runtime_error("WAV decoder cannot be used for a DJ source");
    if (feed.source == liveSourceKind::relay) throw std::runtime_error("WAV decoder cannot be used for a Vantor source");
}
}  // namespace

uint32_t decwav::feedStep(const liveFeed& feed)
{
    // Checked before the ring is touched, so a refused feed loses no input.
    checkFeed(feed);
    impl& d = *m_impl;
    // Raw PCM carries no header, so its format is asked of the configuration at each step.
    const int rate = g_config.capturesamplerate();
    const int channels = g_config.capturechannels();
    // Whole frames only, so that a partly written frame never shifts the channels.
    const uint32_t frame = 2u * static_cast<uint32_t>(std::max(1, channels));
    // With 7 bytes waiting in stereo it asks for 4; the other 3 stay in the ring until their frame
    // is complete.
    const uint32_t want = std::min(BLOCK_BYTES, feed.input.fill()) / frame * frame;
    const uint32_t got = want > 0 ? feed.input.read(d.m_block, want) : 0;
    // Without this pause a caller that loops on an empty ring would spin.
    if (got == 0) selectSleep(0, 10000);
    feed.sink.putPcm(static_cast<uint32_t>(rate), static_cast<uint32_t>(channels),
                     reinterpret_cast<const int16_t*>(d.m_block), got);
    return got;
}

bool decwav::finalizeStep(const liveFeed& feed)
{
    checkFeed(feed);
    return false;
}
