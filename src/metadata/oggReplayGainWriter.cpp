/*
 * Rewrites an Ogg file with a new comment header for its first Vorbis stream. Opening pulls pages
 * through libogg until three header packets are parsed; the caller then edits the decoded comment
 * list, and the write step rebuilds the headers, re-pages the audio and passes on what follows.
 * One context carries the state between these steps, so they must run in that order. Pages of
 * interleaved streams wait in a queue of links that grows with the edited stream's input pages and
 * shrinks with its output pages. Inner failures travel as private exceptions, turn into -1 plus a
 * last-error text, and leave as std::runtime_error.
 */
#include "metadata/oggReplayGainWriter.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/fileReplace.h"
#include "support/fileUtils.h"

namespace {

constexpr std::size_t kChunk = 4096;
// Bounds the search for the first page at 11 × 4096 = 45056 bytes, so a large file of another
// format is refused without being read to its end.
constexpr int kFirstPageChunks = 11;

const char* const kNoMemoryBuffer = "Couldn't get enough memory for input buffering.";
const char* const kNoMemorySerial = "Couldn't get enough memory to register new stream serial number.";

typedef std::size_t (*vcedit_read_func)(void* buffer, std::size_t size, std::size_t count, void* handle);
typedef std::size_t (*vcedit_write_func)(const void* buffer, std::size_t size, std::size_t count, void* handle);

std::size_t fileRead(void* buffer, std::size_t size, std::size_t count, void* handle) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(handle));
}
std::size_t fileWrite(const void* buffer, std::size_t size, std::size_t count, void* handle) {
    return std::fwrite(buffer, size, count, static_cast<std::FILE*>(handle));
}

typedef std::vector<unsigned char> bytes;

// One edit of one file's first Vorbis stream.
struct vcedit_context {
    // These four pointers are owned here and freed by clearContents. A null stream is how
    // vcedit_write recognises a context that has nothing open.
    ogg_sync_state* sync = nullptr;
    ogg_stream_state* stream = nullptr;
    vorbis_comment* comments = nullptr;
    vorbis_info* info = nullptr;
    vcedit_read_func read = nullptr;
    vcedit_write_func write = nullptr;
    // Borrowed from the caller; it must stay open until vcedit_write returns.
    void* input = nullptr;
    long serial = 0;
    // Streams announced by the start pages at the head of the file. A page with a serial outside
    // this list belongs to a chained stream.
    std::vector<long> serials;
    // Byte copies, since libogg reuses a packet's memory as further pages come in.
    bytes identification;
    bytes setup;
    // Points at string literals, so it stays valid when the rest of the context is cleared.
    const char* lastError = nullptr;
    std::string vendor;
    int previousBlockSize = 0;
    bool extraPage = false;
    bool endOfInput = false;
    // Raw pages of other logical streams met between two pages of the edited one;
    // one link is written before each output page to keep them near their place.
    std::deque<bytes> held;
};

// Frees everything the context holds and zeroes it, keeping the last error.
void clearContents(vcedit_context& s) noexcept {
    if (s.sync) {
        ogg_sync_clear(s.sync);
        delete s.sync;
    }
    if (s.stream) {
        ogg_stream_clear(s.stream);
        delete s.stream;
    }
    if (s.comments) {
        vorbis_comment_clear(s.comments);
        delete s.comments;
    }
    if (s.info) {
        vorbis_info_clear(s.info);
        delete s.info;
    }
    const char* error = s.lastError;
    s = vcedit_context();
    s.lastError = error;
}

vcedit_context* vcedit_create() noexcept { return new (std::nothrow) vcedit_context(); }

void vcedit_destroy(vcedit_context* s) noexcept {
    if (!s) return;
    clearContents(*s);
    delete s;
}

const char* vcedit_last_error(const vcedit_context* s) noexcept { return s->lastError; }
vorbis_comment* vcedit_comment_list(vcedit_context* s) noexcept { return s->comments; }

// Links may stay empty: they mark the gaps between pages of the edited stream, and the queue keeps
// its order only if gaps without foreign pages count too.
void newLink(vcedit_context& s) { s.held.emplace_back(); }

// Copies the bytes, because an ogg_page merely points into sync's buffer, which later reads may
// move or overwrite.
void holdPage(vcedit_context& s, const ogg_page& page) {
    if (s.held.empty()) newLink(s);
    bytes& link = s.held.back();
    link.insert(link.end(), page.header, page.header + page.header_len);
    link.insert(link.end(), page.body, page.body + page.body_len);
}

// 1 when the first link was written whole, 0 when it was empty, -1 on a short write.
int writeFirstLink(vcedit_context& s, void* out) {
    if (s.held.empty()) return 0;
    int result = 0;
    const bytes& link = s.held.front();
    if (!link.empty()) result = s.write(link.data(), 1, link.size(), out) == link.size() ? 1 : -1;
    // Popped even when empty or after a short write, so one call stands for one link and the drain
    // loops come to an end.
    s.held.pop_front();
    return result;
}

bool isRegistered(const vcedit_context& s, long serial) {
    for (long known : s.serials)
        if (known == serial) return true;
    return false;
}

void registerSerial(vcedit_context& s, long serial) {
    if (isRegistered(s, serial)) return;
    try {
        s.serials.push_back(serial);
    } catch (const std::bad_alloc&) {
        // The exact message is set before rethrowing; vcedit_open_stream puts in its general
        // memory text just when none is present.
        s.lastError = kNoMemorySerial;
        throw;
    }
}

// -1: not a start page, or unreadable; 1: a Vorbis identification header; 0: another kind.
int startPageKind(vcedit_context& s, ogg_page* page) {
    // Leaves lastError alone, which lets openHeaders tell a page that starts nothing from a start
    // page that can't be read.
    if (!ogg_page_bos(page)) return -1;
    // A scratch stream does the test, so the context's own stream and info are set up just for the
    // stream that gets chosen.
    ogg_stream_state stream;
    vorbis_info info;
    vorbis_comment comment;
    ogg_stream_init(&stream, ogg_page_serialno(page));
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    int result = 0;
    ogg_packet packet;
    if (ogg_stream_pagein(&stream, page) < 0) {
        s.lastError = "Error reading first page of Ogg bitstream.";
        result = -1;
    } else if (ogg_stream_packetout(&stream, &packet) != 1) {
        s.lastError = "Error reading initial header packet.";
        result = -1;
    } else if (vorbis_synthesis_headerin(&info, &comment, &packet) >= 0) {
        result = 1;
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    ogg_stream_clear(&stream);
    return result;
}

std::size_t readChunk(vcedit_context& s) {
    char* buffer = ogg_sync_buffer(s.sync, kChunk);
    if (!buffer) throw std::bad_alloc();
    const std::size_t got = s.read(buffer, 1, kChunk, s.input);
    ogg_sync_wrote(s.sync, static_cast<long>(got));
    return got;
}

struct openFailure {};

void fail(vcedit_context& s, const char* text) {
    s.lastError = text;
    throw openFailure();
}

// Works in two stages: the run of start pages, from which the first Vorbis stream is chosen, then
// the pages with its comment and setup packets. On a throw the context is left half filled, and
// vcedit_open_stream clears it.
void openHeaders(vcedit_context& s) {
    s.sync = new ogg_sync_state;
    ogg_sync_init(s.sync);

    ogg_page page;
    std::size_t got = 0;
    bool havePage = false;
    for (int chunk = 0; chunk < kFirstPageChunks && !havePage; ++chunk) {
        got = readChunk(s);
        havePage = ogg_sync_pageout(s.sync, &page) == 1;
    }
    // got is the size of the last read: below 4096 means the input ran out, while 11 full chunks
    // without a page point to another format.
    if (!havePage) fail(s, got < kChunk ? "Input truncated or empty." : "Input is not an Ogg bitstream.");

    newLink(s);
    bool chosen = false;
    for (;;) {
        const int kind = startPageKind(s, &page);
        if (kind < 0) {
            if (!s.lastError) s.lastError = "Input does not begin with the first page of an Ogg stream.";
            throw openFailure();
        }
        // Vorbis streams after the chosen one are treated like foreign ones, registered and held
        // unchanged.
        if (kind == 0 || chosen) {
            registerSerial(s, ogg_page_serialno(&page));
            holdPage(s, page);
        } else {
            // Start pages before the chosen one sit in the first link, later ones go into this
            // second link. The identification header gets an output page to itself, so writing one
            // link before each page puts all start pages ahead of the comment header, as Ogg
            // demands.
            newLink(s);
            s.serial = ogg_page_serialno(&page);
            registerSerial(s, s.serial);
            s.stream = new ogg_stream_state;
            ogg_stream_init(s.stream, static_cast<int>(s.serial));
            s.info = new vorbis_info;
            vorbis_info_init(s.info);
            s.comments = new vorbis_comment;
            vorbis_comment_init(s.comments);
            ogg_packet packet;
            if (ogg_stream_pagein(s.stream, &page) < 0) fail(s, "Error reading first page of Ogg bitstream.");
            if (ogg_stream_packetout(s.stream, &packet) != 1) fail(s, "Error reading initial header packet.");
            if (vorbis_synthesis_headerin(s.info, s.comments, &packet) < 0)
                fail(s, "Ogg bitstream does not contain Vorbis data.");
            s.identification.assign(packet.packet, packet.packet + packet.bytes);
            chosen = true;
        }
        // The pages already buffered come first: a small file is read whole
        // with its first chunk.
        while (ogg_sync_pageout(s.sync, &page) != 1)
            if (readChunk(s) == 0) fail(s, "EOF before recognised stream.");
        if (!ogg_page_bos(&page)) break;
    }
    if (!chosen) fail(s, "Ogg bitstream does not contain a supported data-type.");

    // The loop above ended with a page already taken out of sync. pending hands it to the header
    // loop, since pageout would not return it again.
    bool pending = true;
    if (ogg_page_serialno(&page) != s.serial) {
        holdPage(s, page);
        pending = false;
    } else {
        newLink(s);
    }

    int taken = 0;
    while (taken < 2) {
        // Uses up the buffered pages before reading more; a header may span several pages, and
        // both may share one.
        while (taken < 2) {
            int result;
            if (pending) {
                result = 1;
                pending = false;
            } else {
                result = ogg_sync_pageout(s.sync, &page);
                if (result == 1) {
                    if (ogg_page_serialno(&page) == s.serial) newLink(s);
                    else holdPage(s, page);
                }
            }
            if (result != 1) break;
            ogg_stream_pagein(s.stream, &page);  // refuses pages of other streams
            while (taken < 2) {
                ogg_packet packet;
                const int r = ogg_stream_packetout(s.stream, &packet);
                if (r == 0) break;
                if (r < 0) fail(s, "Corrupt secondary header.");
                // A refused comment or setup header would leave no vendor or codebooks to write back.
                if (vorbis_synthesis_headerin(s.info, s.comments, &packet) < 0) fail(s, "Corrupt secondary header.");
                // The second packet is the setup header. The comment header needs no raw copy, as
                // it is rebuilt from the decoded list.
                if (taken == 1) s.setup.assign(packet.packet, packet.packet + packet.bytes);
                ++taken;
            }
        }
        // Reads once more even when both headers are in; the end of input is then no error, and
        // new data waits in sync for fetchPacket.
        if (readChunk(s) == 0 && taken < 2) fail(s, "EOF before end of Vorbis headers.");
    }
    if (!s.comments->vendor) fail(s, "Corrupt secondary header.");
    s.vendor = s.comments->vendor;
}

int vcedit_open_stream(vcedit_context* s, void* input, vcedit_read_func read, vcedit_write_func write) {
    s->input = input;
    s->read = read;
    s->write = write;
    try {
        openHeaders(*s);
        return 0;
    } catch (const openFailure&) {
    } catch (const std::bad_alloc&) {
        if (!s->lastError) s->lastError = kNoMemoryBuffer;
    }
    clearContents(*s);
    return -1;
}

int vcedit_open(vcedit_context* s, std::FILE* input) { return vcedit_open_stream(s, input, fileRead, fileWrite); }

// 1 with a packet, 0 at the end of the edited stream's input; throws bad_alloc.
int fetchPacket(vcedit_context& s, ogg_packet* packet, ogg_page* page) {
    for (;;) {
        // Packets of the last page read come first, so endOfInput takes effect after that page has
        // been used up.
        if (ogg_stream_packetout(s.stream, packet) > 0) return 1;
        if (s.endOfInput) return 0;
        while (ogg_sync_pageout(s.sync, page) <= 0)
            if (readChunk(s) == 0) return 0;
        const long serial = ogg_page_serialno(page);
        if (serial != s.serial) {
            if (isRegistered(s, serial)) {
                holdPage(s, *page);
                continue;
            }
            // The first page of the next chained stream: written after this one ends.
            s.endOfInput = true;
            // The caller's page still points at this one in sync's buffer, so it has to be written
            // before sync is used again.
            s.extraPage = true;
            return 0;
        }
        if (ogg_page_eos(page)) s.endOfInput = true;
        ogg_stream_pagein(s.stream, page);
        newLink(s);
    }
}

// Layout: type byte 3, the word vorbis, vendor length and text, entry count, then length and bytes
// per entry, with 32-bit numbers in little-endian order. The entry REPLAYGAIN_TRACK_GAIN=-3.5 db
// has 29 bytes and takes 33 in the packet.
bytes commentPacket(const vcedit_context& s) {
    oggpack_buffer pack;
    oggpack_writeinit(&pack);
    oggpack_write(&pack, 3, 8);
    for (const char* c = "vorbis"; *c; ++c) oggpack_write(&pack, static_cast<unsigned char>(*c), 8);
    oggpack_write(&pack, static_cast<unsigned long>(s.vendor.size()), 32);
    for (unsigned char c : s.vendor) oggpack_write(&pack, c, 8);
    oggpack_write(&pack, static_cast<unsigned long>(s.comments->comments), 32);
    for (int i = 0; i < s.comments->comments; ++i) {
        const int length = s.comments->comment_lengths[i];
        oggpack_write(&pack, static_cast<unsigned long>(length), 32);
        for (int k = 0; k < length; ++k) oggpack_write(&pack, static_cast<unsigned char>(s.comments->user_comments[i][k]), 8);
    }
    // The framing bit that Vorbis requires. oggpack_bytes rounds up, so it becomes a last byte of
    // value 1.
    oggpack_write(&pack, 1, 1);
    bytes out(oggpack_get_buffer(&pack), oggpack_get_buffer(&pack) + oggpack_bytes(&pack));
    oggpack_writeclear(&pack);
    return out;
}

struct writeFailure {};

void writePage(vcedit_context& s, void* out, const ogg_page& page, bool linkFirst) {
    if (linkFirst && writeFirstLink(s, out) < 0) throw writeFailure();
    if (s.write(page.header, 1, static_cast<std::size_t>(page.header_len), out) != static_cast<std::size_t>(page.header_len) ||
        s.write(page.body, 1, static_cast<std::size_t>(page.body_len), out) != static_cast<std::size_t>(page.body_len))
        throw writeFailure();
}

// The packet borrows data, which must stay alive until ogg_stream_packetin has copied it.
ogg_packet makePacket(bytes& data, bool bos, ogg_int64_t number) {
    ogg_packet p{};
    p.packet = data.data();
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos ? 1 : 0;
    p.granulepos = 0;
    p.packetno = number;
    return p;
}

int vcedit_write(vcedit_context* sp, void* out) {
    vcedit_context& s = *sp;
    if (!s.stream) {
        s.lastError = "Error writing stream to output. Output stream may be corrupted or truncated.";
        return -1;
    }
    s.endOfInput = false;
    s.extraPage = false;
    ogg_stream_state output;
    ogg_stream_init(&output, static_cast<int>(s.serial));
    bool reachedEnd = false;
    try {
        bytes comment = commentPacket(s);
        ogg_packet identification = makePacket(s.identification, true, 0);
        ogg_packet commentHeader = makePacket(comment, false, 1);
        ogg_packet setup = makePacket(s.setup, false, 2);
        ogg_stream_packetin(&output, &identification);
        ogg_stream_packetin(&output, &commentHeader);
        ogg_stream_packetin(&output, &setup);
        // Flushing until nothing is left ends the header pages here, so the audio starts on a
        // fresh page, as Vorbis requires.
        ogg_page page;
        while (ogg_stream_flush(&output, &page)) writePage(s, out, page, true);
        // The new headers may fill fewer pages than the old ones did; links left over go out
        // before the audio.
        while (!s.held.empty())
            if (writeFirstLink(s, out) < 0) throw writeFailure();
        // Stands for the gap before the first audio page. Without it, the link opened after that
        // page would head the queue and go out one page early.
        newLink(s);

        ogg_int64_t granule = 0;
        bool flushNext = false, pageNext = false;
        ogg_packet packet;
        ogg_page input;
        while (fetchPacket(s, &packet, &input)) {
            const int size = static_cast<int>(vorbis_packet_blocksize(s.info, &packet));
            // A packet completes a quarter of the previous block plus a quarter of its own: 256
            // then 2048 gives (256 + 2048) / 4 = 576 samples. The first packet completes none.
            if (s.previousBlockSize != 0) granule += (s.previousBlockSize + size) / 4;
            s.previousBlockSize = size;
            // Pages are made one packet late, when the next packet arrives. The last packet is
            // therefore still queued when the input ends, and the closing flush can mark its page
            // as the end of the stream.
            if (flushNext) {
                if (ogg_stream_flush(&output, &page)) writePage(s, out, page, true);
            } else if (pageNext) {
                if (ogg_stream_pageout(&output, &page)) writePage(s, out, page, true);
            }
            flushNext = pageNext = false;
            // libogg reports -1 for a packet that is not the last to finish on its input page.
            // Page borders shift here, so it may end an output page and needs the counted
            // position.
            if (packet.granulepos == -1) {
                packet.granulepos = granule;
                ogg_stream_packetin(&output, &packet);
            } else if (granule > packet.granulepos) {
                // A shortened last block: keep the page's own position and end the page here.
                granule = packet.granulepos;
                ogg_stream_packetin(&output, &packet);
                // With 10240 samples counted and 10000 stored, counting goes on from 10000, and
                // the flush ends a page at this packet so that its header carries that position.
                flushNext = true;
            } else {
                ogg_stream_packetin(&output, &packet);
                pageNext = true;
            }
        }
        // Marks the end even if the input stream stopped without an end page.
        output.e_o_s = 1;
        while (ogg_stream_flush(&output, &page)) writePage(s, out, page, true);
        while (!s.held.empty())
            if (writeFirstLink(s, out) < 0) throw writeFailure();
        if (s.extraPage) writePage(s, out, input, false);

        // Everything after the edited stream, page by page as it was.
        s.endOfInput = false;
        while (!s.endOfInput) {
            int result;
            // Buffered pages go out before the next read. Skipped bytes leave a note in lastError,
            // yet the write can still return 0.
            while ((result = ogg_sync_pageout(s.sync, &page)) != 0) {
                if (result < 0) s.lastError = "Corrupt or missing data, continuing...";
                else writePage(s, out, page, false);
            }
            if (readChunk(s) == 0) s.endOfInput = true;
        }
        reachedEnd = true;
    } catch (const writeFailure&) {
    } catch (const std::bad_alloc&) {
    }
    ogg_stream_clear(&output);
    // Emptied on success and failure alike, so a context serves for one write.
    s.identification.clear();
    s.setup.clear();
    if (!reachedEnd) {
        s.lastError = "Error writing stream to output. Output stream may be corrupted or truncated.";
        return -1;
    }
    return 0;
}

std::string path8(const uniString::utf8& p) { return p.toStdString(); }

struct contextDeleter {
    void operator()(vcedit_context* s) const noexcept { vcedit_destroy(s); }
};

} // namespace

void OGG_addReplayGain(const uniString::utf8& path, const std::string& gainText) {
    static const std::string op = "OGG_addReplayGain";
    // Opened before the work file is made, so a missing file fails with nothing to remove.
    filePtr in(openFile(path, "rb"));
    if (!in) throw std::runtime_error(op + " Could not open file " + path8(path));
    try {
        fileReplacement out(path8(path));
        std::unique_ptr<vcedit_context, contextDeleter> edit(vcedit_create());
        if (!edit) throw std::runtime_error(op + " vcedit_open() " + kNoMemoryBuffer);
        if (vcedit_open(edit.get(), in.get()) < 0)
            throw std::runtime_error(op + " vcedit_open() " + vcedit_last_error(edit.get()));
        vorbis_comment* comments = vcedit_comment_list(edit.get());
        if (!comments) throw std::runtime_error(op + " No Vorbis comments found");
        // The list belongs to the context, so vcedit_write picks up the new entry without a
        // further call.
        vorbis_comment_add_tag(comments, "REPLAYGAIN_TRACK_GAIN", gainText.c_str());
        if (vcedit_write(edit.get(), out.stream()) < 0)
            throw std::runtime_error(op + " vcedit_write() " + vcedit_last_error(edit.get()));
        // The source is closed before the rename onto its path, which Windows can refuse while the
        // file is open.
        in.reset();
        edit.reset();
        out.commitTHROW();
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " " + e.what());
    }
}
