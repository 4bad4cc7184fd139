#pragma once
// Turns the Vorbis comments (KEY=value) and FLAC pictures of one file into entries of a
// metadata record keyed by ID3v2 frame ids, so that FLAC and Ogg Vorbis tracks carry the
// same kind of record as MP3 files. A fixed key table names the frame id of each known key;
// any other key becomes a TXXX entry described by the upper-cased key.
//
// One mapper per file: the decoder makes it when it opens the file, feeds it every comment
// and picture while it reads the headers, then calls finish once. Used by one thread at a
// time. Exceptions of the record and the value types pass to the caller. No library type
// appears here: the decoders unpack their library's comment lists.

#include <cstdint>
#include <string>

class metadata;
namespace uniString {
class utf8;
}

class vorbisCommentMapper {
public:
    vorbisCommentMapper() = default;

    // The comment list of an Ogg Vorbis stream, as count zero-terminated texts (may be
    // null). False, adding nothing, when there is none; otherwise applies each with the
    // prefix "[OGG]" and returns true.
    bool addOggComments(const char* const* comments, int count, metadata& tags);
    // One entry of a FLAC VORBIS_COMMENT block: length bytes, read up to the first NUL.
    void addFlacComment(const char* entry, std::uint32_t length, metadata& tags);
    // One FLAC PICTURE block: adds an APIC with the image data in base64.
    void addFlacPicture(const std::string& mimeType, std::uint32_t pictureType, const std::string& description,
                        const std::uint8_t* data, std::uint32_t length, metadata& tags);
    // Stores what still waits for its partner; once, after the last comment.
    void finish(metadata& tags);

    // One KEY=value text. prefix ("[FLAC]", "[OGG]") begins its warnings.
    void applyComment(const uniString::utf8& comment, metadata& tags, const std::string& prefix);

    // The converters of the key table: (value, frame id, record).
    void text(const uniString::utf8& value, const std::string& id, metadata& tags);
    void trackNumber(const uniString::utf8& value, const std::string& id, metadata& tags);
    void totalTracks(const uniString::utf8& value, const std::string& id, metadata& tags);
    void discNumber(const uniString::utf8& value, const std::string& id, metadata& tags);
    void totalDiscs(const uniString::utf8& value, const std::string& id, metadata& tags);
    void rating(const uniString::utf8& value, const std::string& id, metadata& tags);
    void coverArtMime(const uniString::utf8& value, const std::string& id, metadata& tags);
    void coverArt(const uniString::utf8& value, const std::string& id, metadata& tags);

private:
    void addPart(metadata& tags, const std::string& id, std::int32_t part, std::int32_t total, bool withTotal);
    void addPicture(const std::string& mimeType, std::uint32_t pictureType, const std::string& description,
                    const std::string& base64Data, metadata& tags);

    bool m_trackSeen = false;
    bool m_totalTracksSeen = false;
    bool m_discSeen = false;
    bool m_totalDiscsSeen = false;
    bool m_coverArtMimeSeen = false;
    bool m_coverArtSeen = false;
    std::int32_t m_track = 0;
    std::int32_t m_totalTracks = 0;
    std::int32_t m_disc = 0;
    std::int32_t m_totalDiscs = 0;
    std::string m_coverArtMime;
    std::string m_coverArt;
};

// The leading number of a comment value as the C library's atoi reads it (blanks, a sign,
// digits; anything else 0), saturated to the 32-bit range instead of overflowing.
std::int32_t commentNumber(const std::string& value) noexcept;
