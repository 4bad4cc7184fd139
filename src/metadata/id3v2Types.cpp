/*
 * Turns the decoded field list of an ID3v2 frame into a typed value, and that value into a single
 * string or an XML fragment. Each kind of frame has one overload in the three families
 * fromStringList, toString and toXML, so a caller parses first and then picks an output. Values
 * are held unescaped, and escaping happens while the XML is put together. Timestamps share one
 * table between parsing and both outputs, and genre texts go through a small state machine.
 * Malformed timestamps and genres throw std::runtime_error; lists that are too short do not.
 */
#include "metadata/id3v2Types.h"

#include "support/stringUtils.h"

#include <stdexcept>
#include <string>

using uniString::utf8;

namespace ID3V2 {

namespace {

// Takes field i into member when the list has it; leaves member alone otherwise.
void take(const fieldList& fields, size_t i, utf8& member)
{
    // Lists can be shorter than the frame's layout, since decodeFrameFields drops empty fields at
    // the end. A reused member would keep its old value, so callers wanting a clean result pass a
    // fresh one.
    if (i < fields.size()) member = fields[i];
}

// " name="value"" for a non-empty value, nothing otherwise.
utf8 attribute(const char* name, const utf8& value)
{
    utf8 out;
    if (value.empty()) return out;
    // The leading blank lets attributes be joined to each other and to the element name without
    // further separators.
    out += ' ';
    out += name;
    out += "=\"";
    out += uniString::escapeXML(value);
    out += '"';
    return out;
}

// Key, attributes and content go in as given, so the caller must already have escaped the content.
// Escaping here would spoil nested elements such as those of the popularimeter.
utf8 element(const utf8& key, const utf8& attributes, const utf8& content)
{
    utf8 out("<");
    out += key;
    out += attributes;
    out += '>';
    out += content;
    out += "</";
    out += key;
    out += '>';
    return out;
}

utf8 textElement(const char* name, const utf8& text)
{
    return element(utf8(name), utf8(), uniString::escapeXML(text));
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The six components of yyyy-MM-ddTHH:mm:ss with what ends each one and the texts
// of their failures.
struct timestampState {
    // A pointer to member lets the same table serve for storing a component and for reading it
    // back.
    utf8 timestamp_t::*member;
    char separator;  // 0: the last component has none
    size_t maxDigits;
    const char* tooMany;
    // Thrown when the separator comes too early. The seconds have no separator, so their text is
    // empty.
    const char* noDigits;
    const char* unexpected;
};

// The order is that of the written timestamp. The arrays s_lead in toString and s_names in toXML
// are indexed in parallel with it, so a change here must be made there as well.
const timestampState s_timestampStates[] = {
    {&timestamp_t::m_year, '-', 4, "Year has too many digits", "Year has the wrong digit count",
     "Unexpected character while processing year"},
    {&timestamp_t::m_month, '-', 2, "Month has too many digits", "No digits for month",
     "Unexpected character while processing month"},
    {&timestamp_t::m_day, 'T', 2, "Day has too many digits", "No digits for day",
     "Unexpected character while processing day"},
    {&timestamp_t::m_hour, ':', 2, "Hour has too many digits", "No digits for hour",
     "Unexpected character while processing hour"},
    {&timestamp_t::m_minute, ':', 2, "Minute has too many digits", "No digits for minute",
     "Unexpected character while processing minute"},
    {&timestamp_t::m_second, 0, 2, "Second has too many digits", "",
     "Unexpected character while processing second"},
};

// Digits collect until a separator stores them in the current component and moves to the next.
// "2004-5" gives year "2004" and month "5", with no zero added. On a throw, components completed
// earlier are already stored in value.
void parseTimestamp(const utf8& text, timestamp_t& value)
{
    size_t state = 0;
    utf8 digits;
    for (uint8_t c : text) {
        const timestampState& s = s_timestampStates[state];
        if (isDigit(c)) {
            digits += static_cast<char>(c);
            // Checked after the digit is added, so "20041" fails at its fifth digit.
            if (digits.size() > s.maxDigits) throw std::runtime_error(s.tooMany);
        } else if (s.separator != 0 && c == static_cast<uint8_t>(s.separator)) {
            // The year must be complete; later components only need a digit.
            if (state == 0 ? digits.size() != 4 : digits.empty())
                throw std::runtime_error(s.noDigits);
            value.*s.member = digits;
            digits.clear();
            // Cannot run past the table: the last entry has separator 0, so after the minutes
            // anything but a digit throws.
            ++state;
        } else {
            throw std::runtime_error(s.unexpected);
        }
    }
    // Reached with empty text, which sets nothing, and with a trailing separator: "2004-" is
    // accepted as a year alone.
    if (digits.empty()) return;
    // The last component has no separator to trigger the check in the loop, so a short year such
    // as "204" is caught here.
    if (state == 0 && digits.size() != 4) throw std::runtime_error("Wrong digit count for year");
    value.*s_timestampStates[state].member = digits;
}

// TCON in the ID3v2.3 manner: "(17)Rock", "(17)(18)", "((live)" for a literal "(".
void parseGenres(const utf8& text, genreList& list)
{
    // For "(17)Rock" the states run open, reference, inText, and one entry with "17" and "Rock"
    // results. For "(17)(18)" the second parenthesis leads to open again, and the "1" after it
    // stores the first entry. Going byte by byte is sound for UTF-8, because parentheses never
    // occur inside a multi-byte character.
    enum { start, open, reference, inText } state = start;
    genreEntry entry;
    // Empty entries are dropped, so calling this before the first reference adds nothing. The
    // entry is reset in either case.
    auto store = [&] {
        if (!entry.m_v1.empty() || !entry.m_text.empty()) list.push_back(entry);
        entry = genreEntry();
    };
    for (uint8_t c : text) {
        switch (state) {
        case start:
            // Blanks are skipped just at the start; inside a text they are kept.
            if (isSpace(static_cast<char>(c))) break;
            if (c == '(') {
                state = open;
            } else {
                entry.m_text.push_back(c);
                state = inText;
            }
            break;
        case open:
            if (c == '(') {
                // A doubled parenthesis stands for a literal one and continues the current entry,
                // so "(17)((live)" gives "17" with the text "(live)".
                entry.m_text.push_back(c);
                state = inText;
            } else if (c == ')') {
                store();
                state = start;
            } else {
                // A new reference begins, so whatever was gathered before it is complete.
                store();
                entry.m_v1.push_back(c);
                state = reference;
            }
            break;
        case reference:
            if (c == ')')
                state = inText;
            else
                entry.m_v1.push_back(c);
            break;
        case inText:
            if (c == '(')
                state = open;
            else
                entry.m_text.push_back(c);
            break;
        }
    }
    // Text may end inside a name or right after a closed reference. Ending in start is fine too,
    // as with blank text or "()", while an unclosed "(17" throws. Entries stored before the throw
    // stay in the list.
    if (state == inText) {
        store();
    } else if (state != start) {
        utf8 msg("fromStringList badly formed TCON data ");
        msg += text;
        throw std::runtime_error(msg.toStdString());
    }
}

}  // namespace

// ---- fromStringList ----

void fromStringList(const fieldList& f, userText_t& v)
{
    take(f, 0, v.m_description);
    take(f, 1, v.m_text);
}

void fromStringList(const fieldList& f, userUrl_t& v)
{
    take(f, 0, v.m_description);
    take(f, 1, v.m_url);
}

void fromStringList(const fieldList& f, comment_t& v)
{
    // All or nothing: with fewer than three fields there is no text, and the language and
    // description are left alone too.
    if (f.size() < 3) return;
    v.m_language = f[0];
    v.m_description = f[1];
    v.m_text = f[2];
}

void fromStringList(const fieldList& f, unsyncLyrics_t& v)
{
    if (f.size() < 3) return;
    v.m_language = f[0];
    v.m_description = f[1];
    v.m_text = f[2];
}

void fromStringList(const fieldList& f, part_t& v)
{
    if (f.empty()) return;
    // "3/12" gives part "3" and total "12". With "3" alone the total is not touched, and pieces
    // after the second are ignored.
    const std::vector<utf8> pieces = splitNonEmpty(f[0], '/');
    if (pieces.size() >= 1) v.m_part = pieces[0];
    if (pieces.size() >= 2) v.m_total = pieces[1];
}

void fromStringList(const fieldList& f, picture_t& v)
{
    // The indexes follow the order of the fields in the list, which the frame's field spec
    // determines; the two must change together.
    take(f, 0, v.m_mimeType);
    take(f, 1, v.m_pictureType);
    take(f, 2, v.m_description);
    take(f, 3, v.m_data);
}

void fromStringList(const fieldList& f, geob_t& v)
{
    take(f, 0, v.m_mimeType);
    take(f, 1, v.m_filename);
    take(f, 2, v.m_description);
    take(f, 3, v.m_data);
}

void fromStringList(const fieldList& f, popularimeter_t& v)
{
    take(f, 0, v.m_email);
    take(f, 1, v.m_rating);
    take(f, 2, v.m_counter);
}

void fromStringList(const fieldList& f, ufid_t& v)
{
    take(f, 0, v.m_owner);
    take(f, 1, v.m_identifier);
}

void fromStringList(const fieldList& f, priv_t& v)
{
    take(f, 0, v.m_owner);
    take(f, 1, v.m_data);
}

void fromStringList(const fieldList& f, mcdi_t& v) { take(f, 0, v.m_toc); }

void fromStringList(const fieldList& f, timestamp_t& v)
{
    // Further fields are ignored. A malformed text throws out of here.
    if (!f.empty()) parseTimestamp(f[0], v);
}

void fromStringList(const fieldList& f, genreList& v)
{
    // Clearing comes first because parseGenres appends. One field can add several entries, and the
    // entries of all fields end up in one list.
    v.clear();
    for (const utf8& field : f) parseGenres(field, v);
}

void fromStringList(const fieldList& f, fieldList& v) { v = f; }

// ---- toString ----

utf8 toString(const userText_t& v) { return v.m_text; }
// These overloads return the one member that stands for the frame; descriptions, languages and
// owners appear only in the XML.
utf8 toString(const userUrl_t& v) { return v.m_url; }
utf8 toString(const comment_t& v) { return v.m_text; }
utf8 toString(const unsyncLyrics_t& v) { return v.m_text; }
// The total is left out: "3/12" comes back as "3".
utf8 toString(const part_t& v) { return v.m_part; }
utf8 toString(const picture_t& v) { return v.m_data; }
utf8 toString(const geob_t& v) { return v.m_data; }
utf8 toString(const popularimeter_t& v) { return v.m_rating; }
utf8 toString(const ufid_t& v) { return v.m_identifier; }
utf8 toString(const priv_t& v) { return v.m_data; }
utf8 toString(const mcdi_t& v) { return v.m_toc; }

utf8 toString(const timestamp_t& v)
{
    // What goes before a component, whereas the table holds what follows it.
    static const char* const s_lead[] = {"", "-", "-", "T", ":", ":"};
    utf8 out;
    for (size_t i = 0; i < 6; ++i) {
        const utf8& part = v.*s_timestampStates[i].member;
        // Parsing fills components from the left, so the first empty one ends the timestamp: a
        // year and month give "2004-05".
        if (part.empty()) break;
        out += s_lead[i];
        out += part;
    }
    return out;
}

// Returns the first reference, so "(17)Rock" gives "17". A list holding plain names alone gives an
// empty string.
utf8 toString(const genreList& v)
{
    for (const genreEntry& e : v)
        if (!e.m_v1.empty()) return e.m_v1;
    return utf8();
}

utf8 toString(const fieldList& v) { return v.empty() ? utf8() : v.front(); }

// ---- toXML ----

utf8 toXML(const utf8& key, const userText_t& v)
{
    // A description without text yields no element, unlike the URL overload below, which needs
    // both to be empty.
    if (v.m_text.empty()) return utf8();
    return element(key, attribute("id", v.m_description), uniString::escapeXML(v.m_text));
}

utf8 toXML(const utf8& key, const userUrl_t& v)
{
    if (v.m_description.empty() && v.m_url.empty()) return utf8();
    return element(key, attribute("id", v.m_description), uniString::escapeXML(v.m_url));
}

utf8 toXML(const utf8& key, const comment_t& v)
{
    // Written even when the text is empty; the lyrics overload has the same layout but then
    // returns nothing.
    return element(key, attribute("language", v.m_language) + attribute("id", v.m_description),
                   uniString::escapeXML(v.m_text));
}

utf8 toXML(const utf8& key, const unsyncLyrics_t& v)
{
    if (v.m_text.empty()) return utf8();
    return element(key, attribute("language", v.m_language) + attribute("id", v.m_description),
                   uniString::escapeXML(v.m_text));
}

utf8 toXML(const utf8& key, const part_t& v)
{
    return element(key, attribute("total", v.m_total), uniString::escapeXML(v.m_part));
}

utf8 toXML(const utf8& key, const picture_t& v)
{
    return element(key,
                   attribute("mime", v.m_mimeType) + attribute("id", v.m_description) +
                       attribute("type", v.m_pictureType),
                   uniString::escapeXML(v.m_data));
}

utf8 toXML(const utf8& key, const geob_t& v)
{
    return element(key,
                   attribute("mime", v.m_mimeType) + attribute("id", v.m_description) +
                       attribute("filename", v.m_filename),
                   uniString::escapeXML(v.m_data));
}

utf8 toXML(const utf8& key, const popularimeter_t& v)
{
    if (v.m_email.empty() && v.m_rating.empty() && v.m_counter.empty()) return utf8();
    // Once one of the three values is present, all three child elements are written, the missing
    // ones empty. textElement has already escaped them.
    return element(key, utf8(),
                   textElement("email", v.m_email) + textElement("rating", v.m_rating) +
                       textElement("counter", v.m_counter));
}

utf8 toXML(const utf8& key, const ufid_t& v)
{
    return element(key, attribute("id", v.m_owner), uniString::escapeXML(v.m_identifier));
}

utf8 toXML(const utf8& key, const priv_t& v)
{
    return element(key, attribute("id", v.m_owner), uniString::escapeXML(v.m_data));
}

utf8 toXML(const utf8& key, const mcdi_t& v)
{
    return element(key, utf8(), uniString::escapeXML(v.m_toc));
}

utf8 toXML(const utf8& key, const timestamp_t& v)
{
    static const char* const s_names[] = {"year", "month", "day", "hour", "minute", "second"};
    // A timestamp without a year counts as absent. Otherwise the components present become child
    // elements with their digits as parsed.
    if (v.m_year.empty()) return utf8();
    utf8 content;
    for (size_t i = 0; i < 6; ++i) {
        const utf8& part = v.*s_timestampStates[i].member;
        if (!part.empty()) content += textElement(s_names[i], part);
    }
    return element(key, utf8(), content);
}

utf8 toXML(const utf8& key, const genreList& v)
{
    // Entries become sibling elements under the same key with no wrapper. "(17)Rock" has v1 "17"
    // and content "Rock"; an empty list gives an empty string.
    utf8 out;
    for (const genreEntry& e : v)
        out += element(key, attribute("v1", e.m_v1), uniString::escapeXML(e.m_text));
    return out;
}

utf8 toXML(const utf8& key, const fieldList& v)
{
    utf8 out;
    // Empty strings in the middle of the list still get an element, so positions are preserved.
    for (const utf8& s : v) out += element(key, utf8(), uniString::escapeXML(s));
    return out;
}

}  // namespace ID3V2
