/*
 * Adds a gain text to an audio file as an ID3v2 TXXX frame, choosing between three ways to store
 * it. addReplayGain checks the tag header, walks the frames to find where the padding begins, and
 * then either overwrites the padding in place or hands the path to a helper that builds a whole
 * new file. The helpers open the path again for themselves, so the first handle is closed before
 * they run. The frame builders work on byte buffers alone and need the version of the tag the
 * frame goes into, because it decides how sizes are encoded.
 */
#include "metadata/id3ReplayGainWriter.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "metadata/id3Reader.h"
#include "metadata/metadata.h"
#include "support/fileReplace.h"
#include "support/fileUtils.h"

namespace {

// Far below the 268,435,455 that four syncsafe bytes can hold, so a size that passes checkSize
// loses no bits in writeSyncsafe32. A size equal to the limit still passes.
constexpr std::uint32_t kMaxTagBytes = 10240000;
constexpr std::size_t kCopyBlock = 4096;

std::string path8(const uniString::utf8& p) { return p.toStdString(); }

void checkSize(std::size_t size) {
    if (size > kMaxTagBytes) throw std::runtime_error("Size too big. " + std::to_string(size));
}

// The id must have at least four characters, as four are copied unchecked. The size field counts
// the body without the 10-byte header. A body of 200 bytes is written as 00 00 00 C8 in version 3
// and as 00 00 01 48 in version 4, where each byte carries seven bits. The two flag bytes stay
// zero from the buffer's fill.
tagBuffer frame(const char* id, const std::string& body, int version) {
    checkSize(body.size() + 10);
    tagBuffer out(10 + body.size(), 0);
    std::memcpy(out.data(), id, 4);
    const auto size = static_cast<std::uint32_t>(body.size());
    if (version == 4) writeSyncsafe32(size, out.data() + 4);
    else writeBigEndian32(size, out.data() + 4);
    std::memcpy(out.data() + 10, body.data(), body.size());
    return out;
}

// The frames built here declare encoding byte 0, which is Latin-1, so texts from the record are
// narrowed before they go in.
std::string asciiOnly(const uniString::utf8& text) { return uniString::utf8ToNarrow(text, false); }

// Copies from the current position of in to out: up to limit bytes, or to the end
// (limit -1). False on a read or write error, or when the end came before limit.
bool copyBytes(std::FILE* in, std::FILE* out, std::int64_t limit) {
    char block[kCopyBlock];
    // A limit of -1 never reaches zero, so that copy ends at the short read below. A limit of
    // 10000 runs as blocks of 4096, 4096 and 1808, and a limit of 0 copies nothing and succeeds.
    while (limit != 0) {
        const std::size_t want = limit < 0 || limit > static_cast<std::int64_t>(kCopyBlock)
                                     ? kCopyBlock
                                     : static_cast<std::size_t>(limit);
        const std::size_t got = std::fread(block, 1, want, in);
        if (got < want && std::ferror(in)) return false;
        if (std::fwrite(block, 1, got, out) != got) return false;
        if (limit > 0) limit -= static_cast<std::int64_t>(got);
        // A short read without an error is the end of the input. That is success for an open-ended
        // copy, while a positive limit still has bytes outstanding here and gives false.
        if (got < want) return limit <= 0;
    }
    return true;
}

// oldTagLength includes the 10-byte header, and paddingOffset counts from the start of the file.
// The work file receives the old header and frames, the new frame, the padding and the audio; the
// tag size is patched last.
void addReplayGain_expandToAccomodate(const uniString::utf8& path, const tagBuffer& frameBytes,
                                      std::uint32_t oldTagLength, std::int64_t paddingOffset) {
    static const std::string op = "addReplayGain_expandToAccomodate";
    filePtr in(openFile(path, "rb"));
    if (!in) throw std::runtime_error(op + " could not open file " + path8(path));
    try {
        fileReplacement out(path8(path));
        const std::string& temp = out.workPath();
        std::FILE* const file = out.stream();
        if (!copyBytes(in.get(), file, paddingOffset))
            throw std::runtime_error(op + " error writing ID3V2 tag to temp file " + temp);
        if (std::fwrite(frameBytes.data(), 1, frameBytes.size(), file) != frameBytes.size())
            throw std::runtime_error(op + " error writing replayGain tag to temp file " + temp);
        // The old padding goes back as zeros (stray bytes in it would read as a
        // frame after the new one), then the audio, unchanged.
        const std::int64_t padding = static_cast<std::int64_t>(oldTagLength) - paddingOffset;
        // With a tag of 1034 bytes and padding from 1014, 20 zeros are written and the input skips
        // to 1034. Without padding the first copy already stopped at the end of the tag, so no
        // seek is needed.
        if (padding > 0) {
            const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(padding), 0);
            if (std::fwrite(zeros.data(), 1, zeros.size(), file) != zeros.size() ||
                ::fseeko(in.get(), static_cast<off_t>(oldTagLength), SEEK_SET) != 0)
                throw std::runtime_error(op + " error writing ID3V2 tag to temp file " + temp);
        }
        if (!copyBytes(in.get(), file, -1)) throw std::runtime_error(op + " error writing ID3V2 tag to temp file " + temp);
        std::uint8_t size[4];
        // The stored size leaves out the 10-byte header. An old length of 1034 and a frame of 42
        // bytes give 1066, written as 00 00 08 2A.
        writeSyncsafe32(oldTagLength + static_cast<std::uint32_t>(frameBytes.size()) - 10, size);
        // The size field follows "ID3", two version bytes and the flags byte, hence offset 6.
        if (std::fseek(file, 6, SEEK_SET) != 0)
            throw std::runtime_error(op + " error seeking to tag size field in temp file " + temp);
        if (std::fwrite(size, 1, 4, file) != 4) throw std::runtime_error(op + " error updating tag size in temp file " + temp);
        // The source is closed before the commit puts the work file in its place.
        in.reset();
        out.commitTHROW();
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " " + e.what());
    }
}

// The tag is built before anything is opened, so a refused size leaves the file untouched. The old
// content follows the new tag whole, including an ID3v1 tag at its end.
void addReplayGain_writeNewHeader(const uniString::utf8& path, const std::string& gainText, const metadata& tags) {
    static const std::string op = "addReplayGain_writeNewHeader";
    const tagBuffer tag = buildNewTag(3, gainText, tags);
    filePtr in(openFile(path, "rb"));
    if (!in) throw std::runtime_error(op + " Could not open file " + path8(path));
    try {
        fileReplacement out(path8(path));
        if (std::fwrite(tag.data(), 1, tag.size(), out.stream()) != tag.size())
            throw std::runtime_error("I/O error writing to file " + out.workPath());
        if (!copyBytes(in.get(), out.stream(), -1))
            throw std::runtime_error(op + " I/O error copying " + path8(path) + " to " + out.workPath());
        in.reset();
        out.commitTHROW();
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " " + e.what());
    }
}

} // namespace

// The zero bytes are built as one-character strings, because a "\0" literal would convert to an
// empty string and the encoding byte and terminator would vanish.
tagBuffer makeTextFrame(const std::string& id, const std::string& text, int version) {
    return frame(id.c_str(), std::string(1, '\0') + text + std::string(1, '\0'), version);
}

// "XXX" fills the three-byte language field, which has no terminator of its own.
tagBuffer makeCommentFrame(const std::string& description, const std::string& text, int version) {
    return frame("COMM", std::string(1, '\0') + "XXX" + description + std::string(1, '\0') + text + std::string(1, '\0'),
                 version);
}

// For "replaygain_track_gain" and the value "-6.20 dB" the body is 1 + 21 + 1 + 8 + 1 = 32 bytes,
// so the frame takes 42.
tagBuffer makeUserTextFrame(const std::string& description, const std::string& value, int version) {
    return frame("TXXX", std::string(1, '\0') + description + std::string(1, '\0') + value + std::string(1, '\0'),
                 version);
}

// The frames must have been made with the same version. The limit is checked with the header
// included, but the size written is the sum of the frames alone.
tagBuffer makeTag(const std::vector<tagBuffer>& frames, int version) {
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    checkSize(total + 10);
    tagBuffer tag{'I', 'D', '3', static_cast<std::uint8_t>(version), 0, 0, 0, 0, 0, 0};
    writeSyncsafe32(static_cast<std::uint32_t>(total), tag.data() + 6);
    for (const auto& f : frames) tag.insert(tag.end(), f.begin(), f.end());
    return tag;
}

// Texts absent from the record get no frame, so an empty record still yields a valid tag holding
// just the gain.
tagBuffer buildNewTag(int version, const std::string& gainText, const metadata& tags) {
    std::vector<tagBuffer> frames;
    for (const char* id : {"TIT2", "TPE1", "TALB", "TYER", "TCON"})
        if (tags.contains(id)) frames.push_back(makeTextFrame(id, asciiOnly(tags.getText(id)), version));
    if (tags.contains("COMM")) frames.push_back(makeCommentFrame("comment", asciiOnly(tags.getText("COMM")), version));
    frames.push_back(makeUserTextFrame("replaygain_track_gain", gainText, version));
    return makeTag(frames, version);
}

void addReplayGain(const uniString::utf8& path, const std::string& gainText) {
    static const std::string op = "addReplayGain";
    filePtr file(openFile(path, "r+b"));
    if (!file) throw std::runtime_error(op + " Could not open file " + path8(path));

    metadata v1;
    std::int64_t v1Size = 0, v1Offset = 0;
    // The reader does not clear the record itself, so after a failure it is emptied here and a new
    // tag takes no texts from it.
    if (!readID3V1Tag(file.get(), v1Size, v1Offset, v1)) v1.clear();

    if (std::fseek(file.get(), 0, SEEK_SET) != 0) throw std::runtime_error(op + " could not set seek mark");
    char magic[3] = {};
    const bool startsWithID3 = std::fread(magic, 1, 3, file.get()) == 3 && std::memcmp(magic, "ID3", 3) == 0;
    // readID3V2Header reads from the current position, which the three-byte test has moved.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) throw std::runtime_error(op + " could not set seek mark");

    id3v2Header header;
    readID3V2Header(header, file.get());
    if (!header.valid()) {
        // A second tag in front would hide the one there, titles and all.
        if (startsWithID3) throw std::runtime_error(op + " Unreadable ID3V2 tag header, file left as it is: " + path8(path));
        file.reset();
        addReplayGain_writeNewHeader(path, gainText, v1);
        return;
    }
    // A tag that claims more bytes than the file has: its last frame (or its
    // padding) is cut, and a frame written after it would land inside it.
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) != 0)
        throw std::runtime_error(op + " could not read the length of " + path8(path));
    if (static_cast<std::int64_t>(header.tagSize()) + 10 > static_cast<std::int64_t>(st.st_size))
        throw std::runtime_error(op + " Corrupt ID3V2 tag, tag is longer than the file " + path8(path));
    if (header.unsynchronised()) throw std::runtime_error(op + " Unsync not yet supported. File " + path8(path));
    // The frame builder and the walk below know two ways of encoding sizes, so other versions stop
    // here.
    if (header.majorVersion() != 3 && header.majorVersion() != 4)
        throw std::runtime_error(op + " version " + std::to_string(header.majorVersion()) + " not supported");

    const tagBuffer txxx = makeUserTextFrame("replaygain_track_gain", gainText, header.majorVersion());
    std::uint32_t remaining = header.framesAreaLength();
    std::int64_t paddingOffset = ::ftello(file.get());
    if (paddingOffset < 0) throw std::runtime_error(op + " could not get offset mark");
    std::vector<std::uint8_t> payload;
    // The walk ends when the frames fill the area exactly or at an empty identifier, which marks
    // the padding. Payloads are read merely to move past them.
    while (remaining != 0) {
        id3v2FrameHeader fh(header.majorVersion());
        readID3V2FrameHeader(fh, file.get());
        if (fh.identifier().empty()) break;
        readID3V2FramePayload(payload, file.get(), fh.payloadLength());
        // A frame of size 90 uses up 100 bytes. The sum is taken in 64 bits, and the test keeps
        // the subtraction below from wrapping around.
        if (static_cast<std::uint64_t>(fh.frameSize()) + 10 > remaining)
            throw std::runtime_error(op + " Corrupt ID3V2 tag, frame size exceeds total length of tag");
        // Updated after a whole frame, so the header read at the padding does not shift it.
        paddingOffset = ::ftello(file.get());
        if (paddingOffset < 0) throw std::runtime_error(op + " could not get offset mark");
        remaining -= fh.frameSize() + 10;
    }

    // A frame that exactly equals the remaining space still goes in place and leaves no padding.
    if (remaining < txxx.size()) {
        file.reset();
        addReplayGain_expandToAccomodate(path, txxx, header.tagSize() + 10, paddingOffset);
        return;
    }
    // Besides returning to the padding, this seek is required by the C library between reading and
    // writing on the same stream.
    if (::fseeko(file.get(), paddingOffset, SEEK_SET) != 0) throw std::runtime_error(op + " could not set seek mark");
    // The frame and zeros over the rest of the padding: a stray byte left
    // there would read as a frame after the new one and spoil the tag.
    tagBuffer filled(txxx);
    filled.resize(remaining, 0);
    if (std::fwrite(filled.data(), 1, filled.size(), file.get()) != filled.size())
        throw std::runtime_error(op + " I/O error writing to file " + path8(path));
    // Buffered bytes may fail to go out only now, and closing the file through its owner would not
    // raise the error.
    if (std::fflush(file.get()) != 0) throw std::runtime_error(op + " I/O error writing to file " + path8(path));
}
