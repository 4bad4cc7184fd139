/*
 * Classifies, trims, splits and cleans byte strings, with care for text that may be UTF-8 or
 * broken UTF-8. Splitting and trimming work byte by byte through a predicate, and the named
 * variants are thin calls onto trimIf and tokenizeIf. The cleaning half decodes each sequence to a
 * code point and asks unsafeCharacter about it. withoutControls then removes or blanks what is
 * unsafe, whereas loggableText keeps it visible as escapes.
 */
#include "support/stringUtils.h"

#include <cctype>
#include <cstdint>
#include <sstream>

#include "support/uniString.h"

// Bytes 0x80-0xFF are negative chars; they answer at once, never reaching a
// locale's tables.
static bool isHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool isSpace(char c) { return !isHighByte(c) && std::isspace(static_cast<unsigned char>(c)) != 0; }
// The overloads taking a locale skip the high-byte test, so the locale given decides about bytes
// from 0x80 up.
bool isSpace(char c, const std::locale& loc) { return std::isspace(c, loc); }
bool isAlpha(char c) { return !isHighByte(c) && std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c, const std::locale& loc) { return std::isalpha(c, loc); }
char toLower(char c) {
    return isHighByte(c) ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char toLower(char c, const std::locale& loc) { return std::tolower(c, loc); }

std::string trimIf(const std::string& text, const charPredicate& predicate, bool trimFront, bool trimBack) {
    std::string::size_type first = 0;
    std::string::size_type last = text.size();
    if (trimFront)
        while (first < last && predicate(text[first])) ++first;
    // Covers both empty text and text trimmed away entirely. Otherwise [first, last) is what
    // remains: "  ab " gives first 2 and last 4, hence "ab".
    if (first == last) return std::string();
    if (trimBack)
        while (last > first && predicate(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string trim(const std::string& text) {
    // The cast picks the one-argument isSpace; the bare name is ambiguous because of the locale
    // overload.
    return trimIf(text, static_cast<bool (*)(char)>(isSpace), true, true);
}

std::vector<std::string> tokenizeIf(const std::string& text, const charPredicate& predicate) {
    std::vector<std::string> result;
    std::string token;
    for (char c : text) {
        if (predicate(c)) {
            // Empty tokens are skipped, so repeated, leading and trailing delimiters vanish:
            // "a,,b," split at ',' gives "a" and "b".
            if (!token.empty()) result.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) result.push_back(token);
    return result;
}

std::vector<std::string> tokenize(const std::string& text, char delimiter) {
    return tokenizeIf(text, [delimiter](char c) { return c == delimiter; });
}

std::string toLower(const std::string& text) {
    std::string r(text);
    for (char& c : r)
        if (isAlpha(c)) c = toLower(c);
    return r;
}

std::string toLowerCopy(const std::string& text) { return toLower(text); }
std::string trimCopy(const std::string& text) { return trim(text); }
std::vector<std::string> splitNonEmpty(const std::string& text, char delimiter) {
    return tokenize(text, delimiter);
}
std::vector<std::string> splitNonEmpty(const char* text, char delimiter) {
    // A null pointer counts as empty text and gives no pieces; constructing a std::string from
    // null would be undefined.
    return tokenize(text ? std::string(text) : std::string(), delimiter);
}
std::vector<uniString::utf8> splitNonEmpty(const uniString::utf8& text, char delimiter) {
    std::vector<uniString::utf8> result;
    for (const std::string& piece : tokenize(text.toStdString(), delimiter)) result.emplace_back(piece);
    return result;
}

std::string intToString(long value) {
    std::ostringstream o;
    o << value;
    return o.str();
}

std::string tos(std::uint16_t value) {
    std::ostringstream o;
    // Lower-case hexadecimal without prefix or padding: 255 gives "ff" and 10 gives "a".
    o << std::hex << value;
    return o.str();
}

unsafeText unsafeCharacter(std::uint32_t c) noexcept {
    // Tab and newline count as controls too, as do the Unicode line and paragraph separators
    // 0x2028 and 0x2029, which some viewers treat as line breaks.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return unsafeText::controlCharacter;
    if (c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
        return unsafeText::invisibleCharacter;
    return unsafeText::none;
}

namespace {

// The code point of a well-formed sequence of n bytes (1 to 4).
std::uint32_t codePointOf(const std::uint8_t* p, std::size_t n) noexcept {
    // A single byte needs its own case, since the mask below would be 0x3F for n = 1 and turn 'A'
    // (0x41) into 1.
    if (n == 1) return p[0];
    // The mask strips the length bits of the lead byte. For E2 80 AE, n is 3 and the mask 0x0F,
    // leaving 2; the two steps then give 0x80 and 0x202E.
    std::uint32_t c = p[0] & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3Fu);
    return c;
}

} // namespace

unsafeText unsafeCharacterAt(const std::uint8_t* p, std::size_t left, std::size_t& n) noexcept {
    // Reads p[0] unconditionally, so left must be at least 1.
    n = p[0] < 0x80 ? 1 : uniString::wellFormedUtf8Length(p, left);
    if (n == 0) {
        // A malformed byte is stepped over singly and reported as harmless, so n is never 0 and a
        // caller's loop always advances. withoutControls therefore copies such bytes unchanged.
        n = 1;
        return unsafeText::none;
    }
    return unsafeCharacter(codePointOf(p, n));
}

std::string withoutControls(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        const unsafeText kind = unsafeCharacterAt(bytes + i, text.size() - i, n);
        // A control becomes one space however many bytes it had, keeping words apart; an invisible
        // character matches neither branch and is dropped.
        if (kind == unsafeText::controlCharacter)
            out += ' ';
        else if (kind == unsafeText::none)
            out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string loggableText(const std::string& raw, std::size_t maxChars) {
    static const char hex[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const unsigned char b = bytes[i];
        const std::size_t n = b < 0x80 ? 1 : uniString::wellFormedUtf8Length(bytes + i, raw.size() - i);
        std::string piece;
        std::size_t taken = 1;
        // Tested before the printable range, which includes the backslash. Doubling it keeps a
        // literal "\x41" in the input distinguishable from an escape made here.
        if (b == '\\')
            piece = "\\\\";
        else if (b >= 0x20 && b <= 0x7E)
            piece = std::string(1, static_cast<char>(b));
        else if (n >= 2 && unsafeCharacter(codePointOf(bytes + i, n)) == unsafeText::none) {
            piece = raw.substr(i, n);
            taken = n;
        }
        else
            piece = std::string("\\x") + hex[b >> 4] + hex[b & 0x0F];
        // The limit counts output bytes and never splits a piece. With maxChars 3, "ab" and a
        // newline give "ab...", as the four-byte escape does not fit; the dots come on top of the
        // limit.
        if (out.size() + piece.size() > maxChars) return out + "...";
        out += piece;
        i += taken;
    }
    return out;
}
