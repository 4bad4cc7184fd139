#pragma once
// Unicode text at three code-unit widths, with conversions between Latin-1,
// UTF-8, UTF-16 (either byte order) and UTF-32. utf32 is the pivot: every
// decoder produces it and every encoder starts from it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace uniString {

// Character traits for plain unsigned code units; the standard library only
// promises traits for the char types, so we bring our own.
template <typename T>
struct unitTraits {
    typedef T char_type;
    typedef std::uint64_t int_type;
    typedef std::streamoff off_type;
    typedef std::streampos pos_type;
    typedef std::mbstate_t state_type;

    static void assign(char_type& a, const char_type& b) noexcept { a = b; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
    static int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] < b[i]) return -1;
            if (b[i] < a[i]) return 1;
        }
        return 0;
    }
    static std::size_t length(const char_type* s) noexcept {
        std::size_t n = 0;
        while (s[n] != 0) ++n;
        return n;
    }
    static const char_type* find(const char_type* s, std::size_t n, const char_type& c) noexcept {
        for (std::size_t i = 0; i < n; ++i)
            if (s[i] == c) return s + i;
        return nullptr;
    }
    static char_type* move(char_type* d, const char_type* s, std::size_t n) noexcept {
        if (n) std::memmove(d, s, n * sizeof(char_type));
        return d;
    }
    static char_type* copy(char_type* d, const char_type* s, std::size_t n) noexcept {
        if (n) std::memcpy(d, s, n * sizeof(char_type));
        return d;
    }
    static char_type* assign(char_type* d, std::size_t n, char_type c) noexcept {
        for (std::size_t i = 0; i < n; ++i) d[i] = c;
        return d;
    }
    static constexpr char_type to_char_type(int_type i) noexcept { return static_cast<char_type>(i); }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return ~static_cast<int_type>(0); }
    static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
};

typedef std::basic_string<std::uint8_t, unitTraits<std::uint8_t>> utf8Base;
typedef std::basic_string<std::uint16_t, unitTraits<std::uint16_t>> utf16Base;
typedef std::basic_string<std::uint32_t, unitTraits<std::uint32_t>> utf32Base;

// UTF-8 text, or any bytes: nothing validates on construction.
class utf8 : public utf8Base {
public:
    using utf8Base::utf8Base;
    using utf8Base::operator=;
    using utf8Base::operator+=;

    utf8() = default;
    utf8(const utf8Base& s) : utf8Base(s) {}
    utf8(utf8Base&& s) noexcept : utf8Base(std::move(s)) {}
    // Byte for byte, no conversion.
    utf8(const std::string& s) : utf8Base(s.begin(), s.end()) {}
    // Bytes up to the NUL; a null pointer is an empty text.
    utf8(const char* s);

    std::string toStdString() const { return std::string(begin(), end()); }

    utf8& operator+=(const std::string& s) { append(s.begin(), s.end()); return *this; }
    utf8& operator+=(const char* s);
    utf8& operator+=(char c) { push_back(static_cast<std::uint8_t>(c)); return *this; }

    utf8 substr(size_type pos = 0, size_type n = npos) const { return utf8Base::substr(pos, n); }

    // Byte-wise comparison as unsigned values; the other side may be a
    // std::string or a C string.
    friend bool operator==(const utf8& a, const utf8& b) noexcept {
        return a.compare(b) == 0;
    }
    friend bool operator!=(const utf8& a, const utf8& b) noexcept { return !(a == b); }
    friend bool operator<(const utf8& a, const utf8& b) noexcept { return a.compare(b) < 0; }
    friend bool operator>(const utf8& a, const utf8& b) noexcept { return b < a; }
    friend bool operator<=(const utf8& a, const utf8& b) noexcept { return !(b < a); }
    friend bool operator>=(const utf8& a, const utf8& b) noexcept { return !(a < b); }

    friend utf8 operator+(const utf8& a, const utf8& b) {
        utf8 r(a);
        r.append(b);
        return r;
    }
    friend utf8 operator+(const utf8& a, char c) {
        utf8 r(a);
        r.push_back(static_cast<std::uint8_t>(c));
        return r;
    }
};

// Writes the bytes unchanged.
std::ostream& operator<<(std::ostream& os, const utf8& s);

// UTF-16 units, in host order or byte-swapped as the operation that made them says.
class utf16 : public utf16Base {
public:
    using utf16Base::utf16Base;
    using utf16Base::operator=;
    utf16() = default;
    utf16(const utf16Base& s) : utf16Base(s) {}
    utf16(utf16Base&& s) noexcept : utf16Base(std::move(s)) {}
};

// Code points, one per unit. The constructors taking encoded input decode it
// like the matching utf32From... function and throw badUnicodeData the same way.
class utf32 : public utf32Base {
public:
    using utf32Base::utf32Base;
    using utf32Base::operator=;
    utf32() = default;
    utf32(const utf32Base& s) : utf32Base(s) {}
    utf32(utf32Base&& s) noexcept : utf32Base(std::move(s)) {}

    // UTF-8
    utf32(const std::uint8_t* bytes, std::size_t count, bool allowIncomplete);
    utf32(const std::uint8_t* bytes, bool allowIncomplete);
    utf32(const char* bytes, std::size_t count, bool allowIncomplete);
    utf32(const char* bytes, bool allowIncomplete);
    utf32(const utf8& text, bool allowIncomplete);
    utf32(const std::string& text, bool allowIncomplete);
    // UTF-16
    utf32(const std::uint16_t* units, std::size_t count, bool nativeOrder, bool allowIncomplete);
    utf32(const std::uint16_t* units, bool nativeOrder, bool allowIncomplete);
    utf32(const utf16& text, bool nativeOrder, bool allowIncomplete);

    // Appends the NUL-terminated Latin-1 bytes, one code point per byte.
    utf32& appendLatin1(const std::uint8_t* bytes);
};

// Thrown by the decoders for malformed input.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string& msg) : std::runtime_error(msg) {}
};

// Decoders. On success out holds the result; when they throw, out is unchanged.
// The UTF-8 decoders read forms of five bytes and more, surrogates and values
// past U+10FFFF as U+FFFD.
void utf32FromLatin1(utf32& out, const std::uint8_t* bytes, std::size_t count);
void utf32FromLatin1(utf32& out, const std::uint8_t* bytes);
void utf32FromLatin1(utf32& out, const std::string& text);

void utf32FromUtf8Bytes(utf32& out, const std::uint8_t* bytes, std::size_t count, bool allowIncomplete);
void utf32FromUtf8Bytes(utf32& out, const std::uint8_t* bytes, bool allowIncomplete);
void utf32FromUtf8Bytes(utf32& out, const char* bytes, std::size_t count, bool allowIncomplete);
void utf32FromUtf8Bytes(utf32& out, const char* bytes, bool allowIncomplete);
void utf32FromUtf8(utf32& out, const utf8& text, bool allowIncomplete);
void utf32FromUtf8(utf32& out, const std::string& text, bool allowIncomplete);

// nativeOrder false: each unit has its bytes swapped. Stored units FEFF and
// FFFE switch the order for the units after them and give no code point.
void utf32FromUtf16(utf32& out, const std::uint16_t* units, std::size_t count, bool nativeOrder,
                    bool allowIncomplete);
void utf32FromUtf16(utf32& out, const std::uint16_t* units, bool nativeOrder, bool allowIncomplete);
void utf32FromUtf16(utf32& out, const utf16& text, bool nativeOrder, bool allowIncomplete);

// Encoders. No code point is refused: values past U+10FFFF and surrogates are
// written like any other (up to 7 bytes in UTF-8).
utf8 utf8FromUtf32(const utf32& text, bool leadingBOM);
void utf8FromUtf32(const utf32& text, utf8& out, bool leadingBOM);
void utf8BytesFromUtf32(const utf32& text, std::string& out, bool leadingBOM);
utf16 utf16FromUtf32(const utf32& text, bool leadingBOM, bool nativeOrder);
void utf16FromUtf32(const utf32& text, utf16& out, bool leadingBOM, bool nativeOrder);

// Plain bytes: the low 8 bits of each code point (latin1) or only the code
// points below 128; text that is not valid UTF-8 is taken byte by byte instead.
std::string utf8ToNarrow(const utf8& text, bool latin1);

// Throws badUnicodeData at the first fault, with the decoder's messages.
void validateUtf8(const utf8& text, bool allowIncomplete);
// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogate,
// at most U+10FFFF; left > 0 bytes there), or 0 when the bytes are none.
std::size_t wellFormedUtf8Length(const std::uint8_t* p, std::size_t left) noexcept;

// Replaces < > & ' " by their entities and leaves out the characters XML 1.0
// does not allow (controls other than TAB, LF and CR; U+FFFE, U+FFFF). The
// UTF-8 form turns bytes that are no well-formed UTF-8 into U+FFFD, the UTF-32
// form surrogates and values past U+10FFFF; other units are copied.
utf8 escapeXML(const utf8& text);
utf16 escapeXML(const utf16& text);
utf32 escapeXML(const utf32& text);

}  // namespace uniString
