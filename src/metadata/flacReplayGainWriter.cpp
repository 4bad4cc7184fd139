/*
 * Adds one gain comment to a FLAC file through libFLAC's metadata chain, with all input and output
 * going through stdio callbacks. FLAC_addReplayGain opens the file, checks the extent of its
 * metadata, reads the chain, edits or creates the comment block and passes file and chain to
 * FLACwritechain. That function writes in place or builds a complete replacement file. Memory is
 * held by small owners until libFLAC takes it over, so a throw at any step frees what is still
 * held here.
 */
#include "metadata/flacReplayGainWriter.h"

#include <sys/stat.h>

#include <FLAC/metadata.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/fileReplace.h"
#include "support/fileUtils.h"

namespace {

std::string path8(const uniString::utf8& p) { return p.toStdString(); }

// libFLAC reads and writes through these over a FILE*, with 64-bit positions.
size_t flacRead(void* ptr, size_t size, size_t count, FLAC__IOHandle handle) noexcept {
    return std::fread(ptr, size, count, static_cast<std::FILE*>(handle));
}
size_t flacWrite(const void* ptr, size_t size, size_t count, FLAC__IOHandle handle) noexcept {
    return std::fwrite(ptr, size, count, static_cast<std::FILE*>(handle));
}
int flacSeekCallback(FLAC__IOHandle handle, FLAC__int64 offset, int whence) noexcept {
    return ::fseeko(static_cast<std::FILE*>(handle), static_cast<off_t>(offset), whence);
}
FLAC__int64 flacTellCallback(FLAC__IOHandle handle) noexcept {
    return static_cast<FLAC__int64>(::ftello(static_cast<std::FILE*>(handle)));
}
int flacEof(FLAC__IOHandle handle) noexcept { return std::feof(static_cast<std::FILE*>(handle)); }

// The close callback is null because the streams are closed by their C++ owners, not by libFLAC.
const FLAC__IOCallbacks kCallbacks = {flacRead, flacWrite, flacSeekCallback, flacTellCallback, flacEof, nullptr};

struct chainDeleter {
    void operator()(FLAC__Metadata_Chain* c) const noexcept { FLAC__metadata_chain_delete(c); }
};
struct iteratorDeleter {
    void operator()(FLAC__Metadata_Iterator* i) const noexcept { FLAC__metadata_iterator_delete(i); }
};
struct blockDeleter {
    void operator()(FLAC__StreamMetadata* b) const noexcept { FLAC__metadata_object_delete(b); }
};
// A comment entry until libFLAC takes it.
struct ownedEntry {
    FLAC__StreamMetadata_VorbisComment_Entry entry{0, nullptr};
    ~ownedEntry() { std::free(entry.entry); }
    void handedOver() noexcept { entry.entry = nullptr; }
};

// Reading the status also resets it to OK in libFLAC, so it can be asked for only once per
// failure.
std::string statusName(FLAC__Metadata_Chain* chain) {
    return FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain)];
}

void FLACwritechain(const uniString::utf8& path, filePtr& file, FLAC__Metadata_Chain* chain) {
    static const std::string op = "FLACwritechain";
    // This check and the write calls must use the same padding setting (true). libFLAC refuses the
    // plain write when a temporary file is needed, and the other way round.
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain, true)) {
        if (!FLAC__metadata_chain_write_with_callbacks(chain, true, file.get(), kCallbacks))
            throw std::runtime_error(op + " write failed for file " + path8(path) + " " + statusName(chain));
        // Pushes the buffered bytes out now, so that a full disk is reported here and not lost
        // when the file is closed.
        if (std::fflush(file.get()) != 0) throw std::runtime_error(op + " write failed for file " + path8(path));
        return;
    }
    try {
        fileReplacement out(path8(path));
        if (!FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain, true, file.get(), kCallbacks, out.stream(),
                                                                     kCallbacks))
            throw std::runtime_error(op + " write with temp file failed inFile=" + path8(path) +
                                     " tmpFile=" + out.workPath() + " " + statusName(chain));
        // The source is closed before the new file takes its place. file is a reference, so the
        // caller's handle is empty afterwards.
        file.reset();
        out.commitTHROW();
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " " + e.what());
    }
}

// Where the metadata blocks end by their own headers (after an ID3v2 tag, which
// libFLAC passes over too): a padding block cut by the end of the file reads
// as whole to libFLAC, which seeks over it. -1 when no FLAC stream starts
// there (libFLAC then says why).
std::int64_t metadataEnd(std::FILE* f, std::int64_t fileSize) {
    std::uint8_t h[10];
    std::int64_t at = 0;
    if (std::fread(h, 1, 10, f) == 10 && std::memcmp(h, "ID3", 3) == 0) {
        // Four bytes of seven bits each: 00 00 02 01 gives 2 * 128 + 1 = 257, so the FLAC stream
        // is expected at 267, or at 277 when the flag adds another ten bytes.
        const std::int64_t size = (static_cast<std::int64_t>(h[6] & 0x7F) << 21) | ((h[7] & 0x7F) << 14) |
                                  ((h[8] & 0x7F) << 7) | (h[9] & 0x7F);
        at = 10 + size + ((h[5] & 0x10) ? 10 : 0);
    }
    if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(h, 1, 4, f) != 4 ||
        std::memcmp(h, "fLaC", 4) != 0)
        return -1;
    at += 4;
    for (;;) {
        // A block header that does not fit yields at + 4, which lies past fileSize, so the caller
        // refuses the file.
        if (at + 4 > fileSize || ::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(h, 1, 4, f) != 4)
            return at + 4;
        // The length is three big-endian bytes and leaves out the 4-byte header: with at = 4 and
        // length bytes 00 10 00 the next block starts at 4 + 4 + 4096 = 4104. The top bit of the
        // first byte marks the last block.
        at += 4 + ((static_cast<std::int64_t>(h[1]) << 16) | (h[2] << 8) | h[3]);
        if (h[0] & 0x80) return at;
    }
}

} // namespace

void FLAC_addReplayGain(const uniString::utf8& path, const std::string& gainText) {
    static const std::string op = "FLAC_addReplayGain";
    // Opened for reading and writing without truncation, since the in-place path writes through
    // this same handle.
    filePtr file(openFile(path, "r+b"));
    if (!file) throw std::runtime_error(op + " Could not open file " + path8(path));
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) != 0)
        throw std::runtime_error(op + " could not read the length of " + path8(path));
    // The -1 for "no FLAC stream" is never greater than the file size, so such files pass on to
    // libFLAC, whose status text then explains the failure.
    if (metadataEnd(file.get(), st.st_size) > st.st_size)
        throw std::runtime_error(op + " metadata runs past the end of the file " + path8(path));
    // metadataEnd leaves the position somewhere in the metadata, so the chain is read from the
    // front again.
    if (::fseeko(file.get(), 0, SEEK_SET) != 0) throw std::runtime_error(op + " could not seek in " + path8(path));
    std::unique_ptr<FLAC__Metadata_Chain, chainDeleter> chain(FLAC__metadata_chain_new());
    if (!chain) throw std::runtime_error(op + " FLAC chain allocation failure for file " + path8(path));
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), file.get(), kCallbacks))
        throw std::runtime_error(op + " read failed for file " + path8(path) + " " + statusName(chain.get()));
    std::unique_ptr<FLAC__Metadata_Iterator, iteratorDeleter> it(FLAC__metadata_iterator_new());
    if (!it) throw std::runtime_error(op + " FLAC iterator allocation failure for file " + path8(path));
    FLAC__metadata_iterator_init(it.get(), chain.get());

    FLAC__StreamMetadata* comments = nullptr;
    // The iterator already stands on the first block after init, hence do-while. When no comment
    // block exists, the loop leaves it on the last block, and that is where the new one is
    // inserted below.
    do {
        FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it.get());
        if (block && block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            comments = block;
            break;
        }
    } while (FLAC__metadata_iterator_next(it.get()));

    ownedEntry gain;
    if (comments) {
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&gain.entry, "REPLAYGAIN_TRACK_GAIN",
                                                                            gainText.c_str()))
            throw std::runtime_error(op + " Could not create replay gain entry for file " + path8(path));
        // The entry is added at the end of the list; comments already there, including one of the
        // same name, are kept.
        if (!FLAC__metadata_object_vorbiscomment_append_comment(comments, gain.entry, false))
            throw std::runtime_error(op + " Could not append replay gain entry for file " + path8(path));
        gain.handedOver();
    } else {
        std::unique_ptr<FLAC__StreamMetadata, blockDeleter> block(
            FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
        if (!block) throw std::runtime_error(op + " Could not create new metadata block");
        ownedEntry vendor;
        // The helper joins name and value, so the whole text "vendor=vt_coder" becomes the vendor
        // string.
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&vendor.entry, "vendor", "vt_coder"))
            throw std::runtime_error(op + " Could not create vendor string entry");
        if (!FLAC__metadata_object_vorbiscomment_set_vendor_string(block.get(), vendor.entry, false))
            throw std::runtime_error(op + " Could not create vendor string entry");
        vendor.handedOver();
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&gain.entry, "REPLAYGAIN_TRACK_GAIN",
                                                                            gainText.c_str()))
            throw std::runtime_error(op + " Could not create replay gain entry");
        if (!FLAC__metadata_object_vorbiscomment_append_comment(block.get(), gain.entry, false))
            throw std::runtime_error(op + " Could not append replay gain entry");
        gain.handedOver();
        // The chain takes the block only when the insertion succeeds; until then the unique_ptr
        // frees it on a throw.
        if (!FLAC__metadata_iterator_insert_block_after(it.get(), block.get()))
            throw std::runtime_error(op + " Could not insert new block");
        block.release();  // the chain owns it now
    }
    FLACwritechain(path, file, chain.get());
}
