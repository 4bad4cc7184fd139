/*
 * Decodes Ogg Vorbis through vorbisfile, one block for each decodeStep. open stores the sink, has
 * readHeader open the stream and fill tags and length, then reads a first block that waits in
 * m_block until decodeStep delivers it. From then on each step reads a block if none is pending,
 * looks up the format of the section it came from and passes it to the sink. The live entry points
 * throw.
 */
#include "audio/oggDecoder.h"

#include "metadata/metadata.h"
#include "metadata/vorbisCommentMapper.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/uniString.h"

#include <vorbis/vorbisfile.h>

#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

inline constexpr logTag kOggDecodeTag{"[OGG DECODE]"};

const int BLOCK_BYTES = 4096;

// Filled before main and only read afterwards, so decoders on several threads may fail at once.
const std::map<int, std::string>& oggErrorText()
{
    static const std::map<int, std::string> s_texts = {
        {OV_EREAD, "A read from media returned an error."},
        {OV_EFAULT, "Internal logic fault; indicates a bug or heap/stack corruption."},
        {OV_ENOTVORBIS, "Bitstream does not contain any Vorbis data."},
        {OV_EBADHEADER, "Invalid Vorbis bitstream header."},
        {OV_EVERSION, "Vorbis version mismatch."},
    };
    return s_texts;
}
const bool s_textsReady = !oggErrorText().empty();

std::string openErrorText(int code)
{
    // A code that is not in the table gives an empty text; readHeader still throws, just without a
    // message.
    const auto& texts = oggErrorText();
    const auto found = texts.find(code);
    return found == texts.end() ? std::string() : found->second;
}

// vorbisfile reads through these; without a close callback it never closes the file, which
// stays the decoder's filePtr.
size_t readCallback(void* to, size_t size, size_t count, void* source) noexcept
{
    return fread(to, size, count, static_cast<FILE*>(source));
}

int seekCallback(void* source, ogg_int64_t offset, int whence) noexcept
{
    if (!source) return -1;
    // A nonzero result is how vorbisfile learns that a source cannot seek.
    return fseeko(static_cast<FILE*>(source), static_cast<off_t>(offset), whence);
}

long tellCallback(void* source) noexcept { return static_cast<long>(ftello(static_cast<FILE*>(source))); }

}  // namespace

struct decogg::impl {
    filePtr m_file;  // declared first: the stream is cleared before the file closes
    OggVorbis_File m_stream;
    // Set only once the library has accepted the file, so the destructor clears no stream that
    // failed to open.
    bool m_opened = false;
    // Aligned because the bytes are handed to the sink as 16-bit samples.
    alignas(8) char m_block[BLOCK_BYTES];
    // Bytes in m_block not yet delivered; 0 means the next step must read.
    int m_pending = 0;
    int m_section = 0;
    // Not owned. It stays null when only readHeader was called, and decodeStep then drops the
    // blocks.
    pcmSink* m_sink = nullptr;

    ~impl()
    {
        if (m_opened) ov_clear(&m_stream);
    }

    int readBlock()
    {
        // The arguments ask for little-endian, 16-bit, signed samples. The library may return less
        // than a full block, and 0 means the end; it also sets m_section to the logical stream the
        // samples belong to.
        const long got = ov_read(&m_stream, m_block, BLOCK_BYTES, 0, 2, 1, &m_section);
        if (got < 0) throw std::runtime_error("OGG read error");
        return static_cast<int>(got);
    }
};

decogg::decogg() : m_impl(new impl) {}

decogg::~decogg() = default;

decoderOpenResult decogg::open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink)
{
    m_impl->m_sink = &sink;
    const decoderOpenResult result = readHeader(std::move(file), name, tags);
    // Reading here makes a file with a good header but unreadable audio fail in open rather than
    // in the first step.
    m_impl->m_pending = m_impl->readBlock();
    return result;
}

decoderOpenResult decogg::readHeader(filePtr file, const uniString::utf8&, metadata& tags)
{
    if (!file) throw std::logic_error("readHeader no file");
    // A second open would overwrite a live m_stream, so a decoder serves one file.
    if (m_impl->m_opened) throw std::logic_error("readHeader called twice");
    impl& d = *m_impl;
    d.m_file = std::move(file);
    static const ov_callbacks callbacks = {&readCallback, &seekCallback, nullptr, &tellCallback};
    const int rc = ov_open_callbacks(d.m_file.get(), &d.m_stream, nullptr, 0, callbacks);
    if (rc != 0) throw std::runtime_error(openErrorText(rc));
    d.m_opened = true;

    vorbisCommentMapper mapper;
    // Here -1 means the current logical stream, the first one just after opening; in the two
    // totals below it means the whole file.
    const vorbis_comment* comments = ov_comment(&d.m_stream, -1);
    const bool any = comments && mapper.addOggComments(comments->user_comments, comments->comments, tags);
    mapper.finish(tags);
    // Cleared after finish, so that nothing the mapper wrote remains.
    if (!any) tags.clear();

    decoderOpenResult result;
    const double seconds = ov_time_total(&d.m_stream, -1);
    // The library returns this code in place of a time, for instance when the source cannot seek;
    // result.seconds then keeps its default.
    if (seconds == OV_EINVAL) {
        kOggDecodeTag.warning("Could not calculate file length");
    } else {
        result.seconds = seconds;
    }
    result.length = ov_pcm_total(&d.m_stream, -1);
    return result;
}

bool decogg::decodeStep()
{
    impl& d = *m_impl;
    if (!d.m_opened) return false;
    if (d.m_pending == 0) {
        d.m_pending = d.readBlock();
        if (d.m_pending == 0) return false;
    }
    const vorbis_info* info = ov_info(&d.m_stream, d.m_section);
    if (!info) throw std::runtime_error("Could not get OGG Vorbis stream info");
    const uint32_t bytes = static_cast<uint32_t>(d.m_pending);
    // Reset before delivery, so a sink that throws is not given the same block again. A full
    // stereo block is 4096 / 4 = 1024 samples per channel.
    d.m_pending = 0;
    if (d.m_sink)
        d.m_sink->putPcm(static_cast<uint32_t>(info->rate), static_cast<uint32_t>(info->channels),
                         reinterpret_cast<const int16_t*>(d.m_block), bytes);
    return true;
}

namespace {
// Being noreturn, it lets both callers below go without a return value. Any source other than the
// first two is reported as capture.
[[noreturn]] void refuseLive(const liveFeed& feed)
{
    if (feed.source == liveSourceKind::dj) throw std::runtime_error("OGG decoder cannot be used for a DJ source");
    if (feed.source == liveSourceKind::relay) throw std::runtime_error("OGG decoder cannot be used for a Vantor source");
    throw std::runtime_error("OGG decoder cannot be used for a capture source");
}
}  // namespace

uint32_t decogg::feedStep(const liveFeed& feed) { refuseLive(feed); }

bool decogg::finalizeStep(const liveFeed& feed) { refuseLive(feed); }
