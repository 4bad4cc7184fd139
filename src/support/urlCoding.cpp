/*
 * Turns URL parts into escaped text and back, and appends base64. Encoding runs byte by byte
 * through urlEscape, which pairs a character set with a rule saying whether members are kept or
 * encoded; the URL builders differ mainly in the set and rule they pass. Parsing works in the
 * opposite order: a query is cut at its separators first and each piece is percent-decoded
 * afterwards, so an encoded separator stays data. The character sets are constants shared by all
 * calls, and the functions keep no other state.
 */
#include "support/urlCoding.h"

#include <stdexcept>

namespace {

const char s_upperHex[] = "0123456789ABCDEF";

// Returns -1 for a non-digit, so callers test the sign before combining digits.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The set is built on the first call by copying urlUnreserved, which must already be constructed
// by then. "?", "#" and "%" are left out, so in a path they get encoded and can't be taken for the
// start of a query or an escape.
const urlCharSet& pathChars() {
    static const urlCharSet s = urlUnreserved.with("/;:@&=+$,");
    return s;
}

// ":" stays readable between the parts of the user info, while "@" and "/" are encoded so that the
// "@" added by urlAuthority remains the delimiter.
const urlCharSet& userInfoChars() {
    static const urlCharSet s = urlUnreserved.with(";:&=+$,");
    return s;
}

}  // namespace

urlCharSet::urlCharSet(const std::string& members) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise become a negative
    // value and then a huge index, which bitset::set rejects by throwing.
    for (char c : members) m_bits.set(static_cast<std::uint8_t>(c));
}

urlCharSet urlCharSet::with(const std::string& more) const {
    urlCharSet r(*this);
    for (char c : more) r.m_bits.set(static_cast<std::uint8_t>(c));
    return r;
}

const urlCharSet urlUnreserved3986("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
const urlCharSet urlUnsafe(" <>#%\"{}|\\^[]`;/?:@&=+$,");
const urlCharSet urlUnreserved(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()");

std::string percentEncodeByte(std::uint8_t b) {
    std::string r("%");
    // High nibble first: 0x2F gives "2" then "F", so "%2F".
    r += s_upperHex[b >> 4];
    r += s_upperHex[b & 0x0F];
    return r;
}

int percentDecodeByte(const std::string& text) {
    if (text.size() != 3 || text[0] != '%') return -1;
    const int hi = hexValue(text[1]);
    const int lo = hexValue(text[2]);
    if (hi < 0 || lo < 0) return -1;
    return hi * 16 + lo;
}

std::string escapeUnlessIn(std::uint8_t b, const urlCharSet& set) {
    return set.contains(b) ? std::string(1, static_cast<char>(b)) : percentEncodeByte(b);
}

std::string escapeIfIn(std::uint8_t b, const urlCharSet& set) {
    return set.contains(b) ? percentEncodeByte(b) : std::string(1, static_cast<char>(b));
}

std::string urlEscape(const uniString::utf8& text, const urlCharSet& set, urlEscapeRule rule) {
    std::string r;
    // Only a lower bound, as each encoded byte takes three characters.
    r.reserve(text.size());
    for (std::uint8_t b : text) r += rule(b, set);
    return r;
}

std::string urlEscape(const std::string& text, const urlCharSet& set, urlEscapeRule rule) {
    std::string r;
    r.reserve(text.size());
    for (char c : text) r += rule(static_cast<std::uint8_t>(c), set);
    return r;
}

std::string urlEscapeUnreserved(const uniString::utf8& text) {
    return urlEscape(text, urlUnreserved3986, escapeUnlessIn);
}

// "%" is itself in the set, so text that is already escaped gets escaped again: "%20" becomes
// "%2520". Bytes from 0x80 up are copied raw.
std::string urlEscapeUnsafe(const std::string& text) {
    // Control bytes are encoded too: a raw CR or LF would end the request line
    // this text goes into.
    static const urlCharSet unsafeOrControl = [] {
        std::string controls;
        for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
        controls.push_back('\x7F');
        return urlUnsafe.with(controls);
    }();
    return urlEscape(text, unsafeOrControl, escapeIfIn);
}

// "=", "&" and "+" inside a key or value are encoded, so the separators added here and in
// urlQueryString stay unambiguous.
std::string urlQueryPair(const queryPair& pair) {
    std::string r = urlEscapeUnsafe(pair.first.toStdString());
    if (!pair.second.empty()) {
        r += '=';
        r += urlEscapeUnsafe(pair.second.toStdString());
    }
    return r;
}

std::string urlQueryString(const queryList& query) {
    std::string r;
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i) r += '&';
        r += urlQueryPair(query[i]);
    }
    return r;
}

std::string urlPathAndQuery(const urlComponents& url) {
    // No slash is inserted between authority and path, so a non-empty path has to bring its own
    // leading "/".
    std::string r = urlEscape(url.path, pathChars(), escapeUnlessIn);
    if (!url.query.empty()) {
        r += '?';
        r += urlQueryString(url.query);
    }
    return r;
}

std::string urlAuthority(const urlComponents& url) {
    std::string r;
    if (!url.userInfo.empty()) {
        r += urlEscape(url.userInfo, userInfoChars(), escapeUnlessIn);
        r += '@';
    }
    r += url.host.toStdString();
    if (!url.port.empty()) {
        r += ':';
        r += url.port;
    }
    return r;
}

std::string urlToString(const urlComponents& url) {
    return url.scheme + "://" + urlAuthority(url) + urlPathAndQuery(url);
}

uniString::utf8 urlDecode(const std::string& text) {
    uniString::utf8 r;
    r.reserve(text.size());
    // Holds an escape in progress: empty, "%" or "%" with one digit. It reaches three characters
    // only when both digits are valid, so percentDecodeByte can't return -1 below.
    std::string pending;
    for (char c : text) {
        if (pending.empty()) {
            if (c == '%')
                pending.push_back(c);
            else
                r.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        if (hexValue(c) >= 0) {
            pending.push_back(c);
            if (pending.size() == 3) {
                r.push_back(static_cast<std::uint8_t>(percentDecodeByte(pending)));
                pending.clear();
            }
            continue;
        }
        // Not an escape after all: keep what was read, and c itself.
        r += pending;
        r.push_back(static_cast<std::uint8_t>(c));
        pending.clear();
    }
    // Input that ends inside an escape keeps its tail, so "a%4" comes back as "a%4".
    r += pending;
    return r;
}

std::string urlDecodeStrict(const std::string& text) {
    std::string r;
    r.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            r += ' ';
            continue;
        }
        if (c != '%') {
            r += c;
            continue;
        }
        // Each digit place in turn: a wrong character is reported where it
        // stands, running out of input as incomplete.
        int digits[2];
        // For "a%4" the second digit is past the end, giving "Incomplete" at position 3; for
        // "a%4g" the "g" gives "Expected hex digit" at position 3.
        for (std::size_t k = 1; k <= 2; ++k) {
            if (i + k >= text.size())
                throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                         std::to_string(text.size()));
            digits[k - 1] = hexValue(text[i + k]);
            if (digits[k - 1] < 0)
                throw std::runtime_error("Bad data encoding. Expected hex digit at position " +
                                         std::to_string(i + k));
        }
        r += static_cast<char>(digits[0] * 16 + digits[1]);
        // Skips the two digits; the loop's own increment steps past the "%".
        i += 2;
    }
    return r;
}

queryPair parseQueryPair(const std::string& piece) {
    const auto eq = piece.find('=');
    if (eq == std::string::npos) return queryPair(urlDecode(piece), uniString::utf8());
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". With "a=", substr
    // starts exactly at the end, which is allowed and yields an empty value.
    return queryPair(urlDecode(piece.substr(0, eq)), urlDecode(piece.substr(eq + 1)));
}

void parseQueryString(const std::string& query, queryList& out) {
    out.clear();
    std::string::size_type start = 0;
    // An empty piece between two separators still counts: "a&&b" gives three pairs, the middle one
    // with empty key and value. After "a&", start equals the size and the loop ends.
    while (start < query.size()) {
        const auto amp = query.find('&', start);
        if (amp == std::string::npos) {
            out.push_back(parseQueryPair(query.substr(start)));
            break;
        }
        out.push_back(parseQueryPair(query.substr(start, amp - start)));
        start = amp + 1;
    }
}

queryList parseQueryString(const std::string& query) {
    queryList r;
    parseQueryString(query, r);
    return r;
}

void base64Encode(const char* data, std::size_t length, std::string& out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (length == 0) return;
    // Unsigned access keeps bytes from 0x80 up from being sign-extended into the neighbouring bits
    // of v.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // Four characters per started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8. Text
    // already in out is kept.
    out.reserve(out.size() + (length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = length - i;
    // One byte fills two characters, the low four bits of the second being zero: "M" (0x4D) gives
    // indexes 19 and 16, hence "TQ==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
}
