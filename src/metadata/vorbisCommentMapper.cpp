/*
 * Turns Vorbis comments of the form KEY=value into ID3-style frames of a metadata object. An
 * entry, from an array or one at a time, is split at its first "=", and its upper-cased key picks
 * a frame and a converter from a shared table; a key the table lacks is kept as a user text value.
 * Track, disc and cover art data are spread over two comments each, so their converters park the
 * halves in members and store the frame when the second half arrives. finish() has to follow the
 * last comment, or a half without its partner is lost.
 */
#include "metadata/vorbisCommentMapper.h"

#include "metadata/metadata.h"
#include "support/logTag.h"
#include "support/uniString.h"
#include "support/urlCoding.h"

#include <cstring>
#include <limits>
#include <map>
#include <vector>

using uniString::utf8;

namespace {

typedef void (vorbisCommentMapper::*converter)(const utf8&, const std::string&, metadata&);

// The key says both where a value goes and how it is read: several keys share a frame, such as
// TRACK and TOTALTRACKS, yet need different converters.
struct vorbisKeyEntry {
    // Held as a function, so the id is asked for at lookup and not while the table is being built
    // before main.
    const std::string& (*frameId)();
    converter convert;
};

// Filled during static initialisation and only read afterwards, so the decoders of several
// threads share it without a lock.
const std::map<std::string, vorbisKeyEntry>& vorbisKeyTable()
{
    typedef vorbisCommentMapper m;
    // Keys must be written in upper case here, because applyComment upper-cases a key before it
    // searches and the search is exact.
    static const std::map<std::string, vorbisKeyEntry> s_table = {
        {"TITLE", {&metadata::TIT2, &m::text}},
        {"VERSION", {&metadata::TPE4, &m::text}},
        {"ALBUM", {&metadata::TALB, &m::text}},
        {"TRACKNUMBER", {&metadata::TRCK, &m::trackNumber}},
        {"TRACK", {&metadata::TRCK, &m::trackNumber}},
        {"TOTALTRACKS", {&metadata::TRCK, &m::totalTracks}},
        {"ARTIST", {&metadata::TPE1, &m::text}},
        {"PERFORMER", {&metadata::TPE2, &m::text}},
        {"COPYRIGHT", {&metadata::TCOP, &m::text}},
        {"LICENSE", {&metadata::TOWN, &m::text}},
        {"ORGANIZATION", {&metadata::TPUB, &m::text}},
        {"ORGANISATION", {&metadata::TPUB, &m::text}},
        {"GENRE", {&metadata::TCON, &m::text}},
        {"DATE", {&metadata::TYER, &m::text}},
        {"ISRC", {&metadata::TSRC, &m::text}},
        {"ALBUMARTIST", {&metadata::TPE2, &m::text}},
        {"ALBUM ARTIST", {&metadata::TPE2, &m::text}},
        {"COMMENT", {&metadata::COMM, &m::text}},
        {"COMPOSER", {&metadata::TCOM, &m::text}},
        {"PUBLISHER", {&metadata::TPUB, &m::text}},
        {"DISCNUMBER", {&metadata::TPOS, &m::discNumber}},
        {"DISKNUMBER", {&metadata::TPOS, &m::discNumber}},
        {"DISC", {&metadata::TPOS, &m::discNumber}},
        {"DISK", {&metadata::TPOS, &m::discNumber}},
        {"TOTALDISKS", {&metadata::TPOS, &m::totalDiscs}},
        {"TOTALDISCS", {&metadata::TPOS, &m::totalDiscs}},
        {"BAND", {&metadata::TPE2, &m::text}},
        {"LYRICS", {&metadata::USLT, &m::text}},
        {"CONDUCTOR", {&metadata::TPE3, &m::text}},
        {"ENCODING SETTINGS", {&metadata::TSSE, &m::text}},
        {"ENCODER SETTINGS", {&metadata::TSSE, &m::text}},
        {"ENCODERSETTINGS", {&metadata::TSSE, &m::text}},
        {"BPM", {&metadata::TBPM, &m::text}},
        {"RATING", {&metadata::POPM, &m::rating}},
        {"COVERARTMIME", {&metadata::APIC, &m::coverArtMime}},
        {"COVERART", {&metadata::APIC, &m::coverArt}},
    };
    return s_table;
}

// Built before main, so no decoder thread ever races its construction.
const bool s_tableReady = !vorbisKeyTable().empty();

const std::string& upperReplayGainKey()
{
    static const std::string s_key("REPLAYGAIN_TRACK_GAIN");
    return s_key;
}

}  // namespace

// Skips leading white space, takes one optional sign and stops at the first character that is not
// a digit, so " 42x" gives 42. Text without leading digits, the empty string included, gives 0.
// Values beyond 32 bits stick at the nearest limit: "99999999999" gives 2147483647.
std::int32_t commentNumber(const std::string& value) noexcept
{
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // The negative limit is one larger (2147483648 against 2147483647), which fits only because
    // the magnitude is kept in 64 bits.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<std::int32_t>::min())
                                   : int64_t(std::numeric_limits<std::int32_t>::max());
    int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        // Stopping here keeps n below the limit before each multiplication, so no run of digits,
        // however long, can overflow the 64-bit value.
        if (n >= limit) {
            n = limit;
            break;
        }
    }
    return static_cast<std::int32_t>(negative ? -n : n);
}

// True means that there were entries to go through, not that one of them was mapped.
bool vorbisCommentMapper::addOggComments(const char* const* comments, int count, metadata& tags)
{
    if (!comments || count <= 0) return false;
    for (int i = 0; i < count; ++i) applyComment(utf8(comments[i]), tags, "[OGG]");
    return true;
}

void vorbisCommentMapper::addFlacComment(const char* entry, std::uint32_t length, metadata& tags)
{
    if (!entry) return;
    // The entry is bounded by its length and need not end in a NUL; if it holds one, the text is
    // cut there. "TITLE=A", a NUL and "B" (length 9) is read as "TITLE=A".
    const void* nul = std::memchr(entry, 0, length);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - entry) : length;
    applyComment(utf8(std::string(entry, n)), tags, "[FLAC]");
}

void vorbisCommentMapper::addFlacPicture(const std::string& mimeType, std::uint32_t pictureType,
                                         const std::string& description, const std::uint8_t* data,
                                         std::uint32_t length, metadata& tags)
{
    std::string encoded;
    // Encoded so that the frame holds the same kind of text as a COVERART comment brings. Without
    // data the picture is still stored, with an empty data field.
    if (data && length) base64Encode(reinterpret_cast<const char*>(data), length, encoded);
    addPicture(mimeType, pictureType, description, encoded, tags);
}

// A number without a total is stored alone, "3" and not "3/0", and cover art without a type gets
// an empty one. A total without a number, or a type without art, stores nothing.
void vorbisCommentMapper::finish(metadata& tags)
{
    if (m_discSeen && !m_totalDiscsSeen) addPart(tags, metadata::TPOS(), m_disc, 0, false);
    if (m_trackSeen && !m_totalTracksSeen) addPart(tags, metadata::TRCK(), m_track, 0, false);
    if (m_coverArtSeen && !m_coverArtMimeSeen) addPicture("", 3, "Cover Art", m_coverArt, tags);
}

void vorbisCommentMapper::applyComment(const utf8& comment, metadata& tags, const std::string& prefix)
{
    // Only the first "=" separates, so "COMMENT=a=b" keeps "a=b" as its value.
    const size_t eq = comment.find('=');
    if (eq == utf8::npos) {
        if (prefix == "[OGG]")
            logText::warning("[OGG] Bad metadata line in OGG file " + comment.toStdString());
        else
            logText::warning("[FLAC] Bad metadata line in FLAC file " + comment.toStdString());
        return;
    }
    // Vorbis field names ignore case, so "Title" and "TITLE" must find the same entry.
    const utf8 key = toUpperCopy(comment.substr(0, eq));
    const utf8 value = comment.substr(eq + 1);
    const std::string keyText = key.toStdString();
    const auto& table = vorbisKeyTable();
    const auto found = table.find(keyText);
    if (found != table.end()) {
        (this->*found->second.convert)(value, found->second.frameId(), tags);
        return;
    }
    // The track gain key has no table entry but is expected, so it skips the warning; it is stored
    // like the other unmapped keys.
    if (keyText != upperReplayGainKey())
        logText::warning(prefix + " Metadata key=" + keyText + " value=" + value.toStdString() + " cannot be mapped");
    tags.set(metadata::TXXX(), new userTextValue({key, value}));
}

void vorbisCommentMapper::text(const utf8& value, const std::string& id, metadata& tags)
{
    tags.set(id, new plainTextValue({value}));
}

namespace {
// One half of a part/total pair: only its first comment counts; once both halves are there
// the pair is stored.
bool takeHalf(bool& seen, std::int32_t& number, const utf8& value, bool partnerSeen)
{
    // Keys that share a converter share this flag: TRACK=5 after TRACKNUMBER=3 leaves 3.
    if (seen) return false;
    seen = true;
    number = commentNumber(value.toStdString());
    // True only for the half that arrives second, so the pair is stored once, in whichever order
    // the two come.
    return partnerSeen;
}
}  // namespace

// TRACKNUMBER=3 and TOTALTRACKS=12 store "3/12" from here or from totalTracks, whichever runs
// second.
void vorbisCommentMapper::trackNumber(const utf8& value, const std::string& id, metadata& tags)
{
    if (takeHalf(m_trackSeen, m_track, value, m_totalTracksSeen)) addPart(tags, id, m_track, m_totalTracks, true);
}

void vorbisCommentMapper::totalTracks(const utf8& value, const std::string& id, metadata& tags)
{
    if (takeHalf(m_totalTracksSeen, m_totalTracks, value, m_trackSeen)) addPart(tags, id, m_track, m_totalTracks, true);
}

void vorbisCommentMapper::discNumber(const utf8& value, const std::string& id, metadata& tags)
{
    if (takeHalf(m_discSeen, m_disc, value, m_totalDiscsSeen)) addPart(tags, id, m_disc, m_totalDiscs, true);
}

void vorbisCommentMapper::totalDiscs(const utf8& value, const std::string& id, metadata& tags)
{
    if (takeHalf(m_totalDiscsSeen, m_totalDiscs, value, m_discSeen)) addPart(tags, id, m_disc, m_totalDiscs, true);
}

void vorbisCommentMapper::rating(const utf8& value, const std::string& id, metadata& tags)
{
    // Read as unsigned, so a negative rating is above 255 too.
    const std::uint32_t raw = static_cast<std::uint32_t>(commentNumber(value.toStdString()));
    // Capped because an ID3 popularimeter rating is a single byte: 300 becomes 255, and so does
    // -1, which reads as 4294967295.
    const std::uint32_t r = raw > 255 ? 255 : raw;
    tags.set(id, new metadata::metaValue<ID3V2::popularimeter_t>({utf8(), utf8(std::to_string(r)), utf8()}));
}

void vorbisCommentMapper::coverArtMime(const utf8& value, const std::string&, metadata& tags)
{
    if (m_coverArtMimeSeen) return;
    m_coverArtMimeSeen = true;
    m_coverArtMime = value.toStdString();
    // Type and art may come in either order; coverArt makes the same check from its side.
    if (m_coverArtSeen) addPicture(m_coverArtMime, 3, "Cover Art", m_coverArt, tags);
}

void vorbisCommentMapper::coverArt(const utf8& value, const std::string&, metadata& tags)
{
    if (m_coverArtSeen) return;
    m_coverArtSeen = true;
    m_coverArt = value.toStdString();  // already base64 text
    if (m_coverArtMimeSeen) addPicture(m_coverArtMime, 3, "Cover Art", m_coverArt, tags);
}

// withTotal tells a missing total from a total of 0: a comment that says 0 gives "3/0", none gives
// "3".
void vorbisCommentMapper::addPart(metadata& tags, const std::string& id, std::int32_t part, std::int32_t total,
                                  bool withTotal)
{
    std::string field = std::to_string(part);
    if (withTotal) field += "/" + std::to_string(total);
    tags.set(id, new metadata::metaValue<ID3V2::part_t>({utf8(field)}));
}

// The data must be base64 text by now; the picture type is stored as decimal text.
void vorbisCommentMapper::addPicture(const std::string& mimeType, std::uint32_t pictureType,
                                     const std::string& description, const std::string& base64Data, metadata& tags)
{
    tags.set(metadata::APIC(), new metadata::metaValue<ID3V2::picture_t>(
                                   {utf8(mimeType), utf8(std::to_string(pictureType)), utf8(description),
                                    utf8(base64Data)}));
}
