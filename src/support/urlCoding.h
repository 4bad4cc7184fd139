#pragma once
// Percent-encoding by character class, the two percent-decoders, query
// strings as ordered key/value pairs, URL composition and base64.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/uniString.h"

// A set of byte values.
class urlCharSet {
public:
    explicit urlCharSet(const std::string& members);
    bool contains(std::uint8_t b) const noexcept { return m_bits[b]; }
    // This set plus the given bytes.
    urlCharSet with(const std::string& more) const;

private:
    std::bitset<256> m_bits;
};

// Letters, digits and "-_.~".
extern const urlCharSet urlUnreserved3986;
// Space < > # % " { } | \ ^ [ ] ` and ;/?:@&=+$,
extern const urlCharSet urlUnsafe;
// Letters, digits and "-_.!~*'()".
extern const urlCharSet urlUnreserved;

typedef std::pair<uniString::utf8, uniString::utf8> queryPair;
// Decoded query parameters, in the order given, duplicates kept.
typedef std::vector<queryPair> queryList;

struct urlComponents {
    std::string scheme;
    uniString::utf8 host;
    std::string port;          // decimal text; empty when absent
    uniString::utf8 userInfo;  // empty when absent
    uniString::utf8 path;      // unescaped
    queryList query;
};

// "%" and two upper-case hex digits.
std::string percentEncodeByte(std::uint8_t b);
// The value of a "%XX" text (either case); -1 for any other text.
int percentDecodeByte(const std::string& text);

typedef std::string (*urlEscapeRule)(std::uint8_t b, const urlCharSet& set);
// The byte when it is in the set, else its percent form.
std::string escapeUnlessIn(std::uint8_t b, const urlCharSet& set);
// The percent form when the byte is in the set, else the byte.
std::string escapeIfIn(std::uint8_t b, const urlCharSet& set);

std::string urlEscape(const uniString::utf8& text, const urlCharSet& set, urlEscapeRule rule);
std::string urlEscape(const std::string& text, const urlCharSet& set, urlEscapeRule rule);
// Every byte but letters, digits and "-_.~" percent-encoded.
std::string urlEscapeUnreserved(const uniString::utf8& text);
// The members of urlUnsafe and the control bytes percent-encoded, every other
// byte copied.
std::string urlEscapeUnsafe(const std::string& text);

// key[=value], each escaped as by urlEscapeUnsafe; no "=" for an empty value.
std::string urlQueryPair(const queryPair& pair);
// The pairs joined by "&".
std::string urlQueryString(const queryList& query);
// Escaped path, then "?" and the query when there is one.
std::string urlPathAndQuery(const urlComponents& url);
// [userInfo@]host[:port]
std::string urlAuthority(const urlComponents& url);
// scheme://authority/path?query
std::string urlToString(const urlComponents& url);

// Lenient: "%XX" becomes its byte, a "%" not followed by two hex digits is
// kept with what follows, "+" is not changed. Never throws.
uniString::utf8 urlDecode(const std::string& text);
// Form decoding: "+" becomes a space, "%" needs two hex digits. Throws
// std::runtime_error "Bad data encoding. Expected hex digit at position N" or
// "Bad data encoding. Incomplete escape sequence at position N".
std::string urlDecodeStrict(const std::string& text);

// Key before the first "=", value after it (empty without "="), both urlDecoded.
queryPair parseQueryPair(const std::string& piece);
// Splits at "&" into out (cleared first); a trailing "&" adds nothing.
void parseQueryString(const std::string& query, queryList& out);
queryList parseQueryString(const std::string& query);

// Appends the RFC 4648 base64 text (standard alphabet, "=" padding, no line
// breaks) of the bytes.
void base64Encode(const char* data, std::size_t length, std::string& out);
