#pragma once
// The parsed content of one ID3v2 frame (or of the Vorbis comment standing for it),
// with three conversions per type:
//   fromStringList  fills the value from the frame's field strings (UTF-8, in frame
//                   order, without the encoding byte; numbers as decimal text, binary
//                   data as base64). Missing fields leave members empty; extra ones are
//                   ignored. Only the time stamp and the genre list can throw.
//   toString        the text form (what a title or a song XML element shows).
//   toXML           an XML fragment whose element name is the key (the frame id); the
//                   key is written unchanged, values are escaped.

#include "support/uniString.h"

#include <vector>

namespace ID3V2 {

typedef std::vector<uniString::utf8> fieldList;

struct userText_t {  // TXXX
    uniString::utf8 m_description;
    uniString::utf8 m_text;
};

struct userUrl_t {  // WXXX
    uniString::utf8 m_description;
    uniString::utf8 m_url;
};

struct comment_t {  // COMM
    uniString::utf8 m_language;
    uniString::utf8 m_description;
    uniString::utf8 m_text;
};

struct unsyncLyrics_t {  // USLT
    uniString::utf8 m_language;
    uniString::utf8 m_description;
    uniString::utf8 m_text;
};

struct part_t {  // TRCK, TPOS
    uniString::utf8 m_part;
    uniString::utf8 m_total;
};

struct picture_t {  // APIC
    uniString::utf8 m_mimeType;
    uniString::utf8 m_pictureType;
    uniString::utf8 m_description;
    uniString::utf8 m_data;  // base64
};

struct geob_t {  // GEOB
    uniString::utf8 m_mimeType;
    uniString::utf8 m_filename;
    uniString::utf8 m_description;
    uniString::utf8 m_data;  // base64
};

struct popularimeter_t {  // POPM
    uniString::utf8 m_email;
    uniString::utf8 m_rating;
    uniString::utf8 m_counter;
};

struct ufid_t {  // UFID
    uniString::utf8 m_owner;
    uniString::utf8 m_identifier;  // base64
};

struct priv_t {  // PRIV
    uniString::utf8 m_owner;
    uniString::utf8 m_data;  // base64
};

struct mcdi_t {  // MCDI
    uniString::utf8 m_toc;  // base64
};

// TDRC, TDOR: the digits of each component exactly as written ("07" stays "07").
struct timestamp_t {
    uniString::utf8 m_year;
    uniString::utf8 m_month;
    uniString::utf8 m_day;
    uniString::utf8 m_hour;
    uniString::utf8 m_minute;
    uniString::utf8 m_second;
};

// One TCON entry: m_v1 is the text between parentheses (normally an ID3v1 genre number).
struct genreEntry {
    uniString::utf8 m_v1;
    uniString::utf8 m_text;
};
typedef std::vector<genreEntry> genreList;

// Every other frame keeps its field strings as they are (a fieldList).

void fromStringList(const fieldList& fields, userText_t& value);
void fromStringList(const fieldList& fields, userUrl_t& value);
void fromStringList(const fieldList& fields, comment_t& value);
void fromStringList(const fieldList& fields, unsyncLyrics_t& value);
void fromStringList(const fieldList& fields, part_t& value);
void fromStringList(const fieldList& fields, picture_t& value);
void fromStringList(const fieldList& fields, geob_t& value);
void fromStringList(const fieldList& fields, popularimeter_t& value);
void fromStringList(const fieldList& fields, ufid_t& value);
void fromStringList(const fieldList& fields, priv_t& value);
void fromStringList(const fieldList& fields, mcdi_t& value);
// Throws std::runtime_error naming the faulty component ("Month has too many digits").
void fromStringList(const fieldList& fields, timestamp_t& value);
// Throws std::runtime_error "fromStringList badly formed TCON data " + the field.
void fromStringList(const fieldList& fields, genreList& value);
void fromStringList(const fieldList& fields, fieldList& value);

uniString::utf8 toString(const userText_t& value);
uniString::utf8 toString(const userUrl_t& value);
uniString::utf8 toString(const comment_t& value);
uniString::utf8 toString(const unsyncLyrics_t& value);
uniString::utf8 toString(const part_t& value);
uniString::utf8 toString(const picture_t& value);
uniString::utf8 toString(const geob_t& value);
uniString::utf8 toString(const popularimeter_t& value);
uniString::utf8 toString(const ufid_t& value);
uniString::utf8 toString(const priv_t& value);
uniString::utf8 toString(const mcdi_t& value);
uniString::utf8 toString(const timestamp_t& value);
uniString::utf8 toString(const genreList& value);
uniString::utf8 toString(const fieldList& value);

uniString::utf8 toXML(const uniString::utf8& key, const userText_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const userUrl_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const comment_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const unsyncLyrics_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const part_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const picture_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const geob_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const popularimeter_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const ufid_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const priv_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const mcdi_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const timestamp_t& value);
uniString::utf8 toXML(const uniString::utf8& key, const genreList& value);
uniString::utf8 toXML(const uniString::utf8& key, const fieldList& value);

}  // namespace ID3V2
