/*
 * Converts text between UTF-8, UTF-16, Latin-1 and UTF-32 code points, and escapes it for XML. The
 * UTF-8 and UTF-16 constructors and functions lead to two decoders, which fill a temporary and
 * swap it in, so a throw leaves the target unchanged. The encoders go the other way and clear
 * their target first. Decoding throws badUnicodeData on broken sequences, whereas escaping UTF-8
 * walks the bytes itself and puts U+FFFD in their place. Byte-order marks are dropped in decoding
 * and written only on request.
 */
#include "support/uniString.h"

#include <map>
#include <ostream>
#include <sstream>

namespace uniString {

namespace {

const std::uint32_t kReplacement = 0xFFFD;

std::string hexText(std::uint32_t v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
}

// Both numbers are printed in hexadecimal, so index 16 appears as position 10. The position counts
// bytes for UTF-8 and 16-bit units for UTF-16.
[[noreturn]] void throwBadCode(const char* form, std::uint32_t code, std::size_t position) {
    throw badUnicodeData(std::string("Bad ") + form + " code (" + hexText(code) + ") at position " +
                         hexText(static_cast<std::uint32_t>(position)));
}

// Walks UTF-8 bytes; sink(codePoint) receives every decoded value except
// U+FEFF. A null sink only validates.
template <typename Sink>
void decodeUtf8(const std::uint8_t* p, std::size_t count, bool allowIncomplete, Sink sink) {
    std::size_t pos = 0;
    while (pos < count) {
        const std::uint8_t lead = p[pos];
        if (lead < 0x80) {
            sink(lead);
            ++pos;
            continue;
        }
        // Bytes 80-BF only continue a sequence, and FF has no zero bit to end its length prefix,
        // so neither can start a character.
        if (lead < 0xC0 || lead == 0xFF) throwBadCode("UTF-8", lead, pos);
        // n counts the one bits below the top bit, which is the number of continuation bytes. E2
        // is 1110 0010, so n is 2, and the mask 3F >> 2 keeps the low four bits, giving 2.
        int n = 0;
        for (std::uint8_t m = 0x40; lead & m; m >>= 1) ++n;
        std::uint32_t value = lead & (0x3Fu >> n);
        ++pos;
        for (int i = 0; i < n; ++i, ++pos) {
            if (pos >= count) {
                if (!allowIncomplete) throw badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
                // A cut-off sequence ends the text; its partial value is dropped.
                return;
            }
            const std::uint8_t b = p[pos];
            if ((b & 0xC0) != 0x80) throwBadCode("UTF-8", b, pos);
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 82 and then to 20AC
            // (hex).
            value = (value << 6) | (b & 0x3Fu);
        }
        // Forms of five bytes and more, surrogates and values past U+10FFFF are
        // no characters: they would make text that no XML reader accepts.
        if (n >= 4 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = kReplacement;
        if (value != 0xFEFF) sink(value);
    }
}

void decodeUtf8Into(utf32& out, const std::uint8_t* p, std::size_t count, bool allowIncomplete) {
    utf32 tmp;
    // A code point takes at least one byte, so count is an upper bound.
    tmp.reserve(count);
    decodeUtf8(p, count, allowIncomplete, [&tmp](std::uint32_t c) { tmp.push_back(c); });
    out.swap(tmp);
}

// The shifts are done in int, and the cast cuts off what left the low 16 bits: 1234 becomes 3412
// (hex).
std::uint16_t swap16(std::uint16_t u) { return static_cast<std::uint16_t>((u >> 8) | (u << 8)); }

void decodeUtf16Into(utf32& out, const std::uint16_t* p, std::size_t count, bool nativeOrder,
                     bool allowIncomplete) {
    utf32 tmp;
    tmp.reserve(count);
    // nativeOrder is only the starting assumption; a byte-order mark in the data overrides it.
    bool swapped = !nativeOrder;
    for (std::size_t pos = 0; pos < count; ++pos) {
        const std::uint16_t stored = p[pos];
        // Marks are compared as stored, before any swap: FEFF says that the units after it are in
        // native order, FFFE that they are swapped. They take effect anywhere between characters,
        // not just at the start.
        if (stored == 0xFEFF) {
            swapped = false;
            continue;
        }
        if (stored == 0xFFFE) {
            swapped = true;
            continue;
        }
        const std::uint16_t c = swapped ? swap16(stored) : stored;
        if (c < 0xD800 || c > 0xDFFF) {
            tmp.push_back(c);
            continue;
        }
        // A low surrogate is only valid right after a high one, and those are consumed together
        // below.
        if (c >= 0xDC00) throwBadCode("UTF-16", c, pos);
        if (pos + 1 >= count) {
            if (!allowIncomplete) throw badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
            break;  // the lone high surrogate is dropped
        }
        // The second half is read in the same byte order as the first; a mark between the two is
        // rejected like any other unit that is no low surrogate.
        const std::uint16_t d = swapped ? swap16(p[pos + 1]) : p[pos + 1];
        if (d < 0xDC00 || d > 0xDFFF) throwBadCode("UTF-16", d, pos + 1);
        // For D83D DE00, 3D << 10 is F400; adding 200 and 10000 gives 1F600 (all hex).
        tmp.push_back(0x10000u + ((c & 0x3FFu) << 10) + (d & 0x3FFu));
        // Steps over the low surrogate, in addition to the loop's own step.
        ++pos;
    }
    out.swap(tmp);
}

// Counts units up to the terminating zero; a null pointer counts as empty text.
std::size_t unitLength(const std::uint16_t* p) {
    std::size_t n = 0;
    if (p)
        while (p[n] != 0) ++n;
    return n;
}

std::size_t byteLength(const std::uint8_t* p) {
    return p ? std::strlen(reinterpret_cast<const char*>(p)) : 0;
}

// Appends one code point's UTF-8 bytes to any byte container.
template <typename Out>
void encodeUtf8(std::uint32_t value, Out& out) {
    if (value < 0x80) {
        out.push_back(static_cast<typename Out::value_type>(value));
        return;
    }
    // The low six bits come out first, so the continuation bytes wait here and are written in
    // reverse. Even a full 32-bit value needs no more than six.
    std::uint8_t tail[7];
    int n = 0;
    std::uint32_t prefix = 0x80;
    // The largest value that fits in the lead byte beside its prefix. Each continuation byte
    // lengthens the prefix by one bit and halves the room: 31, 15, 7. For 20AC the loop stores AC
    // and 82 and leaves 2 with prefix E0, so the lead is E2.
    std::uint32_t limit = 63;
    do {
        tail[n++] = static_cast<std::uint8_t>(0x80u | (value & 0x3Fu));
        value >>= 6;
        prefix = (prefix >> 1) | 0x80u;
        limit >>= 1;
    } while (value > limit);
    out.push_back(static_cast<typename Out::value_type>(prefix | value));
    while (n > 0) out.push_back(static_cast<typename Out::value_type>(tail[--n]));
}

template <typename Out>
void encodeAllUtf8(const utf32& text, Out& out, bool leadingBOM) {
    out.clear();
    // One byte per code point is the minimum; text beyond ASCII makes the container grow. The mark
    // takes three bytes, EF BB BF.
    out.reserve(text.size() + (leadingBOM ? 3 : 0));
    if (leadingBOM) encodeUtf8(0xFEFF, out);
    for (std::uint32_t c : text) encodeUtf8(c, out);
}

template <typename Str>
std::map<typename Str::value_type, Str> makeEntities() {
    std::map<typename Str::value_type, Str> m;
    // Widens the ASCII entity text to the code unit of Str, so that one table definition serves
    // the three string types.
    auto put = [&m](char c, const char* entity) {
        Str s;
        for (const char* q = entity; *q; ++q) s.push_back(static_cast<typename Str::value_type>(*q));
        m[static_cast<typename Str::value_type>(c)] = s;
    };
    put('<', "&lt;");
    put('>', "&gt;");
    put('&', "&amp;");
    put('\'', "&apos;");
    put('"', "&quot;");
    return m;
}

// Never changed once built, so threads can look things up without a lock.
const std::map<std::uint8_t, utf8> s_entities8 = makeEntities<utf8>();
const std::map<std::uint16_t, utf16> s_entities16 = makeEntities<utf16>();
const std::map<std::uint32_t, utf32> s_entities32 = makeEntities<utf32>();

// Characters that XML 1.0 does not allow, even as references.
bool notXmlChar(std::uint32_t c) {
    // Surrogates are not tested here: in UTF-16 they are halves of valid pairs, and the UTF-32
    // escape replaces them itself.
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

template <typename Str>
Str escapeWith(const Str& text, const std::map<typename Str::value_type, Str>& table) {
    Str r;
    r.reserve(text.size());
    for (auto c : text) {
        // Such characters vanish without a mark, since not even a numeric reference may stand for
        // them.
        if (notXmlChar(c)) continue;
        auto it = table.find(c);
        if (it == table.end())
            r.push_back(c);
        else
            r.append(it->second);
    }
    return r;
}

// Length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogate, at most U+10FFFF), or 0 when the bytes there are none.
std::size_t wellFormedLength(const std::uint8_t* p, std::size_t left) {
    // Read without a test, so left must be at least 1.
    const std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    std::size_t n;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start two-byte forms of values below 80, which fit in one byte.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // A second byte below A0 would give a value under 800, which fits in two bytes.
        if (b == 0xE0) low = 0xA0;
        // A second byte of A0 or more would give a surrogate, D800-DFFF.
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        // A second byte below 90 would give a value under 10000, which fits in three bytes.
        if (b == 0xF0) low = 0x90;
        // A second byte above 8F would pass U+10FFFF.
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so that p[1] is not read beyond the end of the text.
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

// ---- utf8 ----

utf8::utf8(const char* s) {
    // A null pointer gives an empty string, and the text ends at the first zero byte.
    if (s) append(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
}

utf8& utf8::operator+=(const char* s) {
    if (s) append(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
    return *this;
}

std::ostream& operator<<(std::ostream& os, const utf8& s) {
    // Written by length, so zero bytes inside the text go out too and the stream's field width is
    // ignored.
    return os.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
}

// ---- utf32 constructors ----

utf32::utf32(const std::uint8_t* bytes, std::size_t count, bool allowIncomplete) {
    decodeUtf8Into(*this, bytes, count, allowIncomplete);
}
utf32::utf32(const std::uint8_t* bytes, bool allowIncomplete) {
    decodeUtf8Into(*this, bytes, byteLength(bytes), allowIncomplete);
}
utf32::utf32(const char* bytes, std::size_t count, bool allowIncomplete) {
    decodeUtf8Into(*this, reinterpret_cast<const std::uint8_t*>(bytes), count, allowIncomplete);
}
utf32::utf32(const char* bytes, bool allowIncomplete) {
    utf32FromUtf8Bytes(*this, bytes, allowIncomplete);
}
utf32::utf32(const utf8& text, bool allowIncomplete) {
    decodeUtf8Into(*this, text.data(), text.size(), allowIncomplete);
}
utf32::utf32(const std::string& text, bool allowIncomplete) {
    utf32FromUtf8(*this, text, allowIncomplete);
}
utf32::utf32(const std::uint16_t* units, std::size_t count, bool nativeOrder, bool allowIncomplete) {
    decodeUtf16Into(*this, units, count, nativeOrder, allowIncomplete);
}
utf32::utf32(const std::uint16_t* units, bool nativeOrder, bool allowIncomplete) {
    decodeUtf16Into(*this, units, unitLength(units), nativeOrder, allowIncomplete);
}
utf32::utf32(const utf16& text, bool nativeOrder, bool allowIncomplete) {
    decodeUtf16Into(*this, text.data(), text.size(), nativeOrder, allowIncomplete);
}

utf32& utf32::appendLatin1(const std::uint8_t* bytes) {
    const std::size_t n = byteLength(bytes);
    // The first 256 code points match Latin-1, so each byte is already its code point.
    for (std::size_t i = 0; i < n; ++i) push_back(bytes[i]);
    return *this;
}

// ---- decoders ----

void utf32FromLatin1(utf32& out, const std::uint8_t* bytes, std::size_t count) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(bytes[i]);
}
void utf32FromLatin1(utf32& out, const std::uint8_t* bytes) {
    utf32FromLatin1(out, bytes, byteLength(bytes));
}
void utf32FromLatin1(utf32& out, const std::string& text) {
    utf32FromLatin1(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void utf32FromUtf8Bytes(utf32& out, const std::uint8_t* bytes, std::size_t count, bool allowIncomplete) {
    decodeUtf8Into(out, bytes, count, allowIncomplete);
}
void utf32FromUtf8Bytes(utf32& out, const std::uint8_t* bytes, bool allowIncomplete) {
    decodeUtf8Into(out, bytes, byteLength(bytes), allowIncomplete);
}
void utf32FromUtf8Bytes(utf32& out, const char* bytes, std::size_t count, bool allowIncomplete) {
    decodeUtf8Into(out, reinterpret_cast<const std::uint8_t*>(bytes), count, allowIncomplete);
}
void utf32FromUtf8Bytes(utf32& out, const char* bytes, bool allowIncomplete) {
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(bytes);
    decodeUtf8Into(out, p, byteLength(p), allowIncomplete);
}
void utf32FromUtf8(utf32& out, const utf8& text, bool allowIncomplete) {
    decodeUtf8Into(out, text.data(), text.size(), allowIncomplete);
}
void utf32FromUtf8(utf32& out, const std::string& text, bool allowIncomplete) {
    decodeUtf8Into(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), allowIncomplete);
}

void utf32FromUtf16(utf32& out, const std::uint16_t* units, std::size_t count, bool nativeOrder,
                    bool allowIncomplete) {
    decodeUtf16Into(out, units, count, nativeOrder, allowIncomplete);
}
void utf32FromUtf16(utf32& out, const std::uint16_t* units, bool nativeOrder, bool allowIncomplete) {
    decodeUtf16Into(out, units, unitLength(units), nativeOrder, allowIncomplete);
}
void utf32FromUtf16(utf32& out, const utf16& text, bool nativeOrder, bool allowIncomplete) {
    decodeUtf16Into(out, text.data(), text.size(), nativeOrder, allowIncomplete);
}

// ---- encoders ----

utf8 utf8FromUtf32(const utf32& text, bool leadingBOM) {
    utf8 r;
    encodeAllUtf8(text, r, leadingBOM);
    return r;
}
void utf8FromUtf32(const utf32& text, utf8& out, bool leadingBOM) { encodeAllUtf8(text, out, leadingBOM); }
void utf8BytesFromUtf32(const utf32& text, std::string& out, bool leadingBOM) {
    encodeAllUtf8(text, out, leadingBOM);
}

void utf16FromUtf32(const utf32& text, utf16& out, bool leadingBOM, bool nativeOrder) {
    out.clear();
    out.reserve(text.size() + (leadingBOM ? 1 : 0));
    // Every unit passes through here, the mark included, so a reader can tell the byte order from
    // the mark.
    auto put = [&out, nativeOrder](std::uint16_t u) { out.push_back(nativeOrder ? u : swap16(u)); };
    if (leadingBOM) put(0xFEFF);
    for (std::uint32_t c : text) {
        if (c < 0x10000) {
            put(static_cast<std::uint16_t>(c));
        } else {
            // Removing 10000 leaves twenty bits for two halves of ten. 1F600 gives F600, whose
            // upper part 3D makes D83D and whose lower part 200 makes DE00.
            const std::uint32_t v = c - 0x10000u;
            put(static_cast<std::uint16_t>(0xD800u | ((v >> 10) & 0x3FFu)));
            // Taking c instead of v gives the same result, since the subtracted 10000 has no bits
            // among the lowest ten.
            put(static_cast<std::uint16_t>(0xDC00u | (c & 0x3FFu)));
        }
    }
}
utf16 utf16FromUtf32(const utf32& text, bool leadingBOM, bool nativeOrder) {
    utf16 r;
    utf16FromUtf32(text, r, leadingBOM, nativeOrder);
    return r;
}

// ---- other operations ----

std::string utf8ToNarrow(const utf8& text, bool latin1) {
    std::string r;
    try {
        // Strict decoding: a sequence cut off at the end throws as well and leads to the byte-wise
        // copy below.
        utf32 cps(text, false);
        // With latin1, U+00E9 becomes the single byte E9; without it, everything beyond ASCII is
        // left out.
        for (std::uint32_t c : cps)
            if (latin1 || c < 128) r.push_back(static_cast<char>(c & 0xFFu));
        return r;
    } catch (...) {
        // Not valid UTF-8: take the bytes as they are.
    }
    // Starts afresh, so that nothing from the failed attempt stays in the result.
    r.clear();
    for (std::uint8_t b : text)
        if (latin1 || b < 128) r.push_back(static_cast<char>(b));
    return r;
}

std::size_t wellFormedUtf8Length(const std::uint8_t* p, std::size_t left) noexcept {
    return wellFormedLength(p, left);
}

void validateUtf8(const utf8& text, bool allowIncomplete) {
    // Runs the ordinary decoder with a sink that discards, so it throws in the same cases as a
    // conversion would.
    decodeUtf8(text.data(), text.size(), allowIncomplete, [](std::uint32_t) {});
}

// Works on bytes, which is safe since the five characters never occur inside
// a multi-byte sequence. Bytes that are no well-formed UTF-8 become U+FFFD,
// so that the result is always readable XML text.
utf8 escapeXML(const utf8& text) {
    static const std::uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
    utf8 r;
    r.reserve(text.size());
    const std::uint8_t* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const std::size_t n = wellFormedLength(p, left);
        // Only one byte is skipped, so the next round can pick up a character right behind the bad
        // byte. A cut-off E2 82 at the end therefore yields two replacements.
        if (n == 0) {
            r.append(replacement, sizeof replacement);
            ++p;
            --left;
            continue;
        }
        // U+FFFE and U+FFFF are well-formed UTF-8 (EF BF BE and EF BF BF) but not allowed in XML,
        // so they are dropped instead of replaced.
        const bool nonCharacter = n == 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
        if (n == 1) {
            auto it = s_entities8.find(*p);
            if (it != s_entities8.end())
                r.append(it->second);
            else if (!notXmlChar(*p))
                r.push_back(*p);
        } else if (!nonCharacter) {
            r.append(p, n);
        }
        p += n;
        left -= n;
    }
    return r;
}
utf16 escapeXML(const utf16& text) { return escapeWith(text, s_entities16); }
utf32 escapeXML(const utf32& text) {
    // The replacement runs after the escaping and cannot disturb it, as the entities consist of
    // ASCII only.
    utf32 r = escapeWith(text, s_entities32);
    for (std::uint32_t& c : r)
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    return r;
}

}  // namespace uniString
