#pragma once
// Trimming, splitting and lower-casing of byte strings, character classes and
// small number-to-text helpers. Bytes 0x80-0xFF are never white space or
// letters and lower-casing leaves them alone, whatever the locale.

#include <cstdint>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "support/uniString.h"

bool isSpace(char c);
bool isSpace(char c, const std::locale& loc);
bool isAlpha(char c);
bool isAlpha(char c, const std::locale& loc);
char toLower(char c);
char toLower(char c, const std::locale& loc);

typedef std::function<bool(char)> charPredicate;

// Removes the leading run (trimFront) and the trailing run (trimBack) of
// characters the predicate accepts.
std::string trimIf(const std::string& text, const charPredicate& predicate, bool trimFront, bool trimBack);
// White space removed at both ends.
std::string trim(const std::string& text);

// Splits at every character the predicate accepts; empty tokens are never
// produced, so runs of delimiters count as one.
std::vector<std::string> tokenizeIf(const std::string& text, const charPredicate& predicate);
std::vector<std::string> tokenize(const std::string& text, char delimiter);

// Letters A-Z lowered, every other byte copied.
std::string toLower(const std::string& text);

// The configuration's names for the same operations.
std::string toLowerCopy(const std::string& text);
std::string trimCopy(const std::string& text);
std::vector<std::string> splitNonEmpty(const std::string& text, char delimiter);
std::vector<std::string> splitNonEmpty(const char* text, char delimiter);
std::vector<uniString::utf8> splitNonEmpty(const uniString::utf8& text, char delimiter);

// Decimal text, default stream formatting.
std::string intToString(long value);
// Lower-case hexadecimal without prefix or leading zeros (4660 -> "1234").
std::string tos(std::uint16_t value);

// Text from a peer made fit for one log line: well-formed UTF-8 stays as it
// is, but for the characters unsafeCharacter names; those and every other
// byte outside 0x20-0x7E become "\xNN" (upper-case hex), and a backslash
// "\\"; past maxChars bytes the text is cut, whole escapes and characters
// kept, and "..." marks the cut.
std::string loggableText(const std::string& raw, std::size_t maxChars = 200);

// The characters that must not reach a log line or a listener's display as
// they are. controlCharacter: C0 and C1 controls, DEL, the line and
// paragraph separators (they break a line). invisibleCharacter: Unicode's
// Bidi_Control set (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// and the zero-width characters (U+180E, U+200B-U+200D, U+2060-U+2064,
// U+FEFF): they reorder or hide what follows.
enum class unsafeText { none, controlCharacter, invisibleCharacter };
unsafeText unsafeCharacter(std::uint32_t codePoint) noexcept;
// What the character at p (left bytes on) is, and its length n; a byte that
// starts no well-formed UTF-8 is one byte of none.
unsafeText unsafeCharacterAt(const std::uint8_t* p, std::size_t left, std::size_t& n) noexcept;

// Text for a title: each control becomes a space and each invisible
// character goes; everything else stays byte for byte, bytes that are no
// UTF-8 included (an old client's Latin-1 title keeps its letters).
std::string withoutControls(const std::string& text);

// Returns its argument: views an object as its first member or base.
template <typename T>
T& identityRef(T& x) noexcept {
    return x;
}
