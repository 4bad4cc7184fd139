/*
 * Fills a metadata record from the ID3v2 tag at the start of a file or, failing that, from the
 * ID3v1 tag in its last 128 bytes. readID3Tags makes the two attempts and clears the record
 * between them. For version 2 the header is read first, then frame after frame; a field layout
 * chosen by identifier splits each payload, and g_frameValueFactory turns the fields into a stored
 * value. The low-level readers consume the file strictly in sequence and throw on bad sizes, and
 * readID3V2Tag turns those exceptions into a log entry and a false result.
 */
#include "metadata/id3Reader.h"

#include "metadata/frameValueFactory.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"
#include "support/logTag.h"

#include <sys/types.h>

#include <cstring>
#include <stdexcept>
#include <string>

using uniString::utf8;

namespace {

inline constexpr logTag kId3Tag{"[ID3V2]"};
// Checked before the buffer is sized, so a damaged length cannot ask for gigabytes of memory.
const uint32_t MAX_PAYLOAD = 10240000;
// Also the size of the stack buffer that receives the rest of the extended header, so check and
// buffer have to change together.
const uint32_t MAX_V4_EXTENDED_HEADER = 100;

// Reads count bytes; what a short read leaves out stays zero.
void readBytes(FILE* file, uint8_t* into, size_t count)
{
    std::memset(into, 0, count);
    if (count) (void)std::fread(into, 1, count, file);
}

// Tests only the first count characters; longer text passes too, so callers that need an exact
// length compare the size themselves.
bool isDigits(const utf8& text, size_t count)
{
    if (text.size() < count) return false;
    for (size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Identifiers become XML element names later, so only A-Z and 0-9 are taken from a file.
bool isPlainIdentifier(const std::string& id)
{
    if (id.size() != 4) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

const char* fieldSpecFor(const std::string& id)
{
    static const struct {
        const char* id;
        const char* spec;
    } s_frames[] = {
        {"PRIV", "u b"},     {"PCNT", "y"},         {"GEOB", "e u s s b"}, {"UFID", "u b"},
        {"POPM", "u c y"},   {"IPLS", "e s+"},      {"WXXX", "e s u"},     {"WFED", "e s+"},
        {"COMM", "e l s s"}, {"USLT", "e l s s"},   {"APIC", "e u c s b"}, {"MCDI", "b"},
        {"TXXX", "e s s"},
    };
    // The throw is caught for each frame in readV2Frames, so an unknown frame costs a warning and
    // not the whole tag.
    if (!isPlainIdentifier(id)) throw std::runtime_error("not supported");
    // The table goes before the general T and W rules because TXXX, WXXX and WFED have layouts of
    // their own.
    for (const auto& frame : s_frames)
        if (id == frame.id) return frame.spec;
    if (id[0] == 'T') return "e s";
    if (id[0] == 'W') return "u+";
    throw std::runtime_error("not supported");
}

void storeValue(metadata& tags, const std::string& id, const std::vector<utf8>& fields)
{
    tags.set(id, g_frameValueFactory.createValue(id, fields));
}

// Version-2.4 date frames from their version-2.3 parts, and the year back from TDRC.
void deriveDates(metadata& tags)
{
    if (!tags.contains("TDRC") && tags.contains("TYER")) {
        const utf8 year = tags.getText("TYER");
        if (year.size() == 4 && isDigits(year, 4)) {
            utf8 date = year;
            const utf8 dayMonth = tags.getText("TDAT");
            if (dayMonth.size() == 4 && isDigits(dayMonth, 4)) {
                // TDAT holds day then month, so the halves are swapped: TYER "2004", TDAT "2503"
                // and TIME "1430" give "2004-03-25T14:30:00". The time is used only when the date
                // was usable.
                date += "-" + dayMonth.substr(2, 2).toStdString() + "-" + dayMonth.substr(0, 2).toStdString();
                const utf8 time = tags.getText("TIME");
                if (time.size() == 4 && isDigits(time, 4))
                    date += "T" + time.substr(0, 2).toStdString() + ":" + time.substr(2, 2).toStdString() + ":00";
            }
            storeValue(tags, "TDRC", {date});
        }
    }
    if (!tags.contains("TYER") && tags.contains("TDRC")) {
        const utf8 date = tags.getText("TDRC");
        // Only the start has to be digits: "2004-03-25" gives the year "2004".
        if (isDigits(date, 4)) storeValue(tags, "TYER", {date.substr(0, 4)});
    }
    if (!tags.contains("TDOR") && tags.contains("TORY")) {
        const utf8 year = tags.getText("TORY");
        if (year.size() == 4 && isDigits(year, 4)) storeValue(tags, "TDOR", {year});
    }
}

// ID3v1 text is Latin-1 by definition; the record holds UTF-8.
utf8 latin1Field(const uint8_t* bytes, size_t size)
{
    // A field that fills its whole width has no terminating zero, so the size is the second limit.
    size_t length = 0;
    while (length < size && bytes[length] != 0) ++length;
    uniString::utf32 text;
    uniString::utf32FromLatin1(text, bytes, length);
    return uniString::utf8FromUtf32(text, false);
}

bool readV2Frames(const utf8& fileName, FILE* file, const id3v2Header& header, metadata& tags)
{
    const std::string name = fileName.toStdString();
    uint32_t remaining = header.framesAreaLength();
    std::vector<uint8_t> payload;
    // remaining counts the bytes of the frames area not yet accounted for. The loop ends when it
    // reaches zero or at padding, and both count as success.
    while (remaining != 0) {
        id3v2FrameHeader frame(header.majorVersion());
        readID3V2FrameHeader(frame, file);
        const std::string id = frame.identifier();
        if (id.empty()) break;  // padding
        // The payload is read before the frame is judged, so the file stands at the next frame
        // even when this one is skipped with a warning. A throw from here or from the header read
        // abandons the whole tag.
        readID3V2FramePayload(payload, file, frame.payloadLength());
        // Sum in 64 bits: a version-3 size near 2^32 would otherwise wrap to a small number and
        // pass the check below. The 10 is the frame header, which the size leaves out.
        const uint64_t frameTotal = uint64_t(frame.frameSize()) + 10;
        if (frameTotal > remaining) return false;
        try {
            if (frame.compressed()) throw std::runtime_error("cannot handle compressed frame");
            if (frame.encrypted()) throw std::runtime_error("cannot handle encrypted frame");
            const std::vector<utf8> fields = ID3V2::decodeFrameFields(payload, fieldSpecFor(id));
            if (!fields.empty()) storeValue(tags, id, fields);
        } catch (const std::exception& e) {
            logText::warning(id + " tag " + e.what() + " in file " + name);
        }
        // Cannot go below zero, as a frame larger than remaining has already returned.
        remaining -= static_cast<uint32_t>(frameTotal);
    }
    deriveDates(tags);
    return true;
}

}  // namespace

uint32_t readBigEndian32(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint32_t readSyncsafe32(const uint8_t* b)
{
    // Seven bits for each byte, the lowest last: 00 00 01 76 in hex is 128 + 118 = 246.
    return (uint32_t(b[0]) << 21) | (uint32_t(b[1]) << 14) | (uint32_t(b[2]) << 7) | uint32_t(b[3]);
}

void writeBigEndian32(uint32_t value, uint8_t* b)
{
    b[0] = uint8_t(value >> 24);
    b[1] = uint8_t(value >> 16);
    b[2] = uint8_t(value >> 8);
    b[3] = uint8_t(value);
}

void writeSyncsafe32(uint32_t value, uint8_t* b)
{
    // Keeps the low 28 bits and drops anything above: 257 becomes 00 00 02 01.
    b[0] = uint8_t((value >> 21) & 0x7F);
    b[1] = uint8_t((value >> 14) & 0x7F);
    b[2] = uint8_t((value >> 7) & 0x7F);
    b[3] = uint8_t(value & 0x7F);
}

bool id3v2Header::valid() const
{
    // The zero bytes of a short read fail at the "I". A tag with any of the low five flag bits set
    // is not accepted, and size bytes of 0x80 or more would not be seven-bit values.
    return m_bytes[0] == 'I' && m_bytes[1] == 'D' && m_bytes[2] == '3' && m_bytes[3] != 0xFF &&
           m_bytes[4] != 0xFF && (m_bytes[5] & 0x1F) == 0 && m_bytes[6] < 0x80 && m_bytes[7] < 0x80 &&
           m_bytes[8] < 0x80 && m_bytes[9] < 0x80;
}

uint32_t id3v2Header::tagSize() const { return readSyncsafe32(m_bytes + 6); }

void readID3V2Header(id3v2Header& header, FILE* file)
{
    readBytes(file, header.m_bytes, 10);
    // No exception for a missing tag: the header is left as read, and the caller asks valid()
    // again.
    if (!header.valid()) return;

    if (header.hasExtendedHeader()) {
        uint8_t* ext = header.m_bytes + 10;
        readBytes(file, ext, 4);
        // Held in 64 bits so that adding 4 to a very large version-3 size cannot wrap past the
        // check against the tag size.
        uint64_t length = 0;
        if (header.majorVersion() < 4) {
            // A version-3 size of 6 means these 10 bytes in all; with the CRC it is 10, for 14
            // bytes.
            readBytes(file, ext + 4, 6);
            if (ext[4] & 0x80) readBytes(file, ext + 10, 4);  // CRC
            length = uint64_t(readBigEndian32(ext)) + 4;  // the size leaves out its own 4 bytes
        } else {
            const uint32_t size = readSyncsafe32(ext);
            // The size counts its own 4 bytes; one below that cannot be skipped.
            if (size > MAX_V4_EXTENDED_HEADER || size < 4)
                throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
            uint8_t rest[MAX_V4_EXTENDED_HEADER];
            // The bytes are read only to move the file on to the first frame. With size between 4
            // and 100 this is 0 to 96 bytes, which fits the buffer.
            readBytes(file, rest, size - 4);
            std::memset(ext, 0, 4);  // a version-4 extended header is not kept
            length = size;
        }
        if (length > header.tagSize())
            throw std::runtime_error("Extended header size of " + std::to_string(length) +
                                     " exceeds the tag size of " + std::to_string(header.tagSize()));
        header.m_extendedLength = static_cast<uint32_t>(length);
    }

    kId3Tag.info("Version " + std::to_string(header.majorVersion()) + "." +
                 std::to_string(header.revision()) + ", tagsize=" + std::to_string(header.tagSize()) +
                 ", unsync=" + (header.unsynchronised() ? "1" : "0") +
                 ", xheader=" + (header.hasExtendedHeader() ? "1" : "0"));
}

uint32_t id3v2FrameHeader::frameSize() const
{
    // The same bytes mean different sizes: 00 00 02 01 is 513 in version 3 and 257 in version 4.
    return m_version >= 4 ? readSyncsafe32(m_size) : readBigEndian32(m_size);
}

bool id3v2FrameHeader::compressed() const
{
    // The flag bits changed places between the versions, so the version must be known before any
    // of them is tested.
    return m_version >= 4 ? (m_flags[1] & 0x08) != 0 : (m_flags[1] & 0x80) != 0;
}

bool id3v2FrameHeader::encrypted() const
{
    return m_version >= 4 ? (m_flags[1] & 0x04) != 0 : (m_flags[1] & 0x40) != 0;
}

// Bytes that stand between the frame header and the payload but are counted in the frame size. An
// encrypted version-4 frame with a data length has 1 + 4 = 5.
uint32_t id3v2FrameHeader::extraBytes() const
{
    uint32_t extra = encrypted() ? 1 : 0;
    if (m_version >= 4) {
        // Either flag, or both together, stands for one 4-byte field, so 4 is added once.
        if (m_flags[1] & 0x09) extra += 4;  // compression or data length indicator
    } else if (compressed()) {
        extra += 4;
    }
    return extra;
}

void readID3V2FrameHeader(id3v2FrameHeader& header, FILE* file)
{
    uint8_t raw[10];
    readBytes(file, raw, sizeof raw);
    // A file that ends early also arrives here, because readBytes leaves zeros for what it could
    // not read.
    if (raw[0] == 0) return;  // padding: the record stays clear
    // Wider than isPlainIdentifier: "abcd" passes here and is later skipped with a warning, while
    // a byte outside the range means the position is no longer on a frame and ends the tag.
    for (int i = 0; i < 4; ++i)
        if (raw[i] < 0x30 || raw[i] > 0x7A) throw std::runtime_error("Bad frame ID");
    std::memcpy(header.m_id, raw, 4);
    header.m_id[4] = 0;
    std::memcpy(header.m_size, raw + 4, 4);
    std::memcpy(header.m_flags, raw + 8, 2);

    // A frame too small for its own extra bytes would make the payload length wrap.
    if (header.frameSize() < header.extraBytes())
        throw std::runtime_error("Bad frame size of " + std::to_string(header.frameSize()));

    const bool v4 = header.m_version >= 4;
    // The order of the extra fields depends on the version: version 3 has the decompressed size
    // before the encryption byte, version 4 has the data length after it.
    if (!v4 && header.compressed()) readBytes(file, header.m_decompressedSize, 4);
    if (header.encrypted()) readBytes(file, &header.m_encryptionMethod, 1);
    if (v4 && (header.m_flags[1] & 0x09)) readBytes(file, header.m_dataLength, 4);
}

void readID3V2FramePayload(std::vector<uint8_t>& payload, FILE* file, uint32_t length)
{
    if (length > MAX_PAYLOAD) throw std::runtime_error("Bad frame size of " + std::to_string(length));
    // Zero-filled to the full length first, so a short read leaves zeros at the end and no bytes
    // of the previous frame.
    payload.assign(length, 0);
    if (length) (void)std::fread(payload.data(), 1, length, file);
}

bool readID3V2Tag(const utf8& fileName, FILE* file, int64_t& tagSize, int64_t& tagOffset, metadata& tags)
{
    const std::string name = fileName.toStdString();
    try {
        if (fseeko(file, 0, SEEK_SET) != 0) return false;
        id3v2Header header;
        readID3V2Header(header, file);
        if (!header.valid()) return false;
        // The stored size leaves out the 10-byte header: 257 becomes 267. Both results are set
        // before the support checks, so a false return can leave them changed.
        tagSize = int64_t(header.tagSize()) + 10;
        tagOffset = 0;
        if (header.unsynchronised()) {
            kId3Tag.error("Unsync not yet supported. File " + name);
            return false;
        }
        if (header.majorVersion() != 3 && header.majorVersion() != 4) {
            kId3Tag.error("Version " + std::to_string(header.majorVersion()) +
                          " not supported");
            return false;
        }
        return readV2Frames(fileName, file, header, tags);
    } catch (const std::exception& e) {
        kId3Tag.error("Very badly formed data in file " + name + " " + e.what());
    } catch (...) {
        kId3Tag.error("Very badly formed data in file " + name + " Unknown exception");
    }
    return false;
}

bool readID3V1Tag(FILE* file, int64_t& tagSize, int64_t& tagOffset, metadata& tags)
{
    // A file shorter than 128 bytes has no room for a tag; the seek fails for it.
    if (fseeko(file, -128, SEEK_END) != 0) return false;
    const off_t position = ftello(file);
    if (position < 0) return false;
    // Set before the "TAG" check, so these too can change although no tag is found.
    tagSize = 128;
    tagOffset = position;

    uint8_t tag[128];
    if (std::fread(tag, 1, sizeof tag, file) != sizeof tag) return false;
    if (std::memcmp(tag, "TAG", 3) != 0) return false;

    // Fixed columns: title 3-32, artist 33-62, album 63-92, year 93-96, comment 97-126 and genre
    // in byte 127.
    storeValue(tags, "TIT2", {latin1Field(tag + 3, 30)});
    storeValue(tags, "TPE1", {latin1Field(tag + 33, 30)});
    storeValue(tags, "TALB", {latin1Field(tag + 63, 30)});
    storeValue(tags, "TYER", {latin1Field(tag + 93, 4)});
    // COMM takes two fields ahead of the comment text, and ID3v1 has nothing to put there.
    storeValue(tags, "COMM", {utf8(), utf8(), latin1Field(tag + 97, 30)});
    const unsigned genre = tag[127];
    // The number is written in the parenthesised form of TCON, so 17 becomes "(17)"; a zero byte
    // stores no genre.
    if (genre != 0) storeValue(tags, "TCON", {utf8("(" + std::to_string(genre) + ")")});
    return true;
}

bool readID3Tags(const utf8& fileName, FILE* file, int64_t& tagSize, int64_t& tagOffset, metadata& tags)
{
    tags.clear();
    if (readID3V2Tag(fileName, file, tagSize, tagOffset, tags)) return true;
    // Drops frames stored before a version-2 failure, so the two tags are never mixed in one
    // record.
    tags.clear();
    try {
        if (readID3V1Tag(file, tagSize, tagOffset, tags)) return true;
    } catch (...) {
        // Only memory exhaustion can get here; the readers promise not to throw.
    }
    tags.clear();
    return false;
}
