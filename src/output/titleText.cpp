/*
 * Cleans titles in the form in which they are sent, copying what is kept byte for byte instead of
 * encoding it anew. The URL form is decoded only to judge its characters; a map from decoded bytes
 * back to source offsets then picks the stretches to copy. The XML form is cut at its angle
 * brackets into text, CDATA sections and tags, each handled by its own rule.
 */
#include "output/titleText.h"

#include <cstdint>
#include <vector>

#include "support/stringUtils.h"
#include "support/uniString.h"

namespace titleText {

namespace {

int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of a character reference ("&#10;", "&#x202E;") at i, and its length; 0 for none.
std::size_t referenceAt(const std::string& s, std::size_t i, std::uint32_t& value) noexcept
{
    if (s.compare(i, 2, "&#") != 0) return 0;
    std::size_t j = i + 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    value = 0;
    for (; j < s.size() && s[j] != ';'; ++j) {
        const int d = hexValue(s[j]);
        // The range is tested before value grows, so at most 0x10FFFF is multiplied by 16 and 32
        // bits suffice. A letter digit in a decimal reference makes the whole thing ordinary text.
        if (d < 0 || (!hex && d > 9) || value > 0x10FFFF) return 0;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // No digits, or no closing semicolon, means no reference. Otherwise the length includes the
    // semicolon: 5 for "&#10;".
    if (j == digits || j >= s.size()) return 0;
    return j + 1 - i;
}

bool isLayout(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One stretch of text between two tags (references: whether "&#...;" means one).
std::string cleanText(const std::string& text, bool references)
{
    bool layoutOnly = true;
    for (char c : text)
        if (!isLayout(c)) layoutOnly = false;
    // Indentation between elements passes untouched; once a stretch holds anything else, its line
    // breaks are judged with the rest.
    if (layoutOnly) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t value = 0;
        const std::size_t ref = references ? referenceAt(text, i, value) : 0;
        if (ref > 0) {
            const unsafeText kind = unsafeCharacter(value);
            if (kind == unsafeText::controlCharacter)
                out += ' ';
            else if (kind == unsafeText::none)
                out.append(text, i, ref);
            i += ref;
            continue;
        }
        std::size_t n = 1;
        const unsafeText kind =
            unsafeCharacterAt(reinterpret_cast<const std::uint8_t*>(text.data()) + i, text.size() - i, n);
        if (kind == unsafeText::controlCharacter)
            out += ' ';
        else if (kind == unsafeText::none)
            out.append(text, i, n);
        i += n;
    }
    return out;
}

} // namespace

std::string plainTitleWithoutControls(const std::string& urlForm)
{
    // The decoded bytes, each with where its source starts in the URL form.
    std::vector<std::uint8_t> decoded;
    std::vector<std::size_t> from;
    for (std::size_t i = 0; i < urlForm.size();) {
        from.push_back(i);
        // A percent sign without two hex digits after it counts as itself, so an escape cut off at
        // the end stays as it came.
        if (urlForm[i] == '%' && i + 2 < urlForm.size() && hexValue(urlForm[i + 1]) >= 0 &&
            hexValue(urlForm[i + 2]) >= 0) {
            decoded.push_back(static_cast<std::uint8_t>(hexValue(urlForm[i + 1]) * 16 + hexValue(urlForm[i + 2])));
            i += 3;
        } else {
            decoded.push_back(static_cast<std::uint8_t>(urlForm[i]));
            ++i;
        }
    }
    // The end offset is needed because from[k + n] is read even when k + n equals decoded.size().
    // For "A%0AB" from holds 0, 1, 4, 5: the line feed at k = 1 becomes "%20", and B is copied
    // from offset 4 up to 5.
    from.push_back(urlForm.size());
    std::string out;
    for (std::size_t k = 0; k < decoded.size();) {
        std::size_t n = 1;
        // A character escaped as several bytes is kept or dropped whole: "%C3%A9" gives n = 2 and
        // copies source offsets 0 to 6.
        const unsafeText kind = unsafeCharacterAt(decoded.data() + k, decoded.size() - k, n);
        if (kind == unsafeText::controlCharacter)
            out += "%20";
        else if (kind == unsafeText::none)
            out.append(urlForm, from[k], from[k + n] - from[k]);
        k += n;
    }
    return out;
}

std::string xmlWithoutControls(const std::string& document)
{
    std::string out;
    out.reserve(document.size());
    std::size_t i = 0;
    while (i < document.size()) {
        const std::size_t open = document.find('<', i);
        out += cleanText(document.substr(i, open == std::string::npos ? std::string::npos : open - i), true);
        if (open == std::string::npos) break;
        static const std::string kCdata = "<![CDATA[";
        // Tested before the general tag, because CDATA may contain '>' and its text needs
        // cleaning, though "&#10;" is literal there. An unclosed section runs to the end and gets
        // no terminator.
        if (document.compare(open, kCdata.size(), kCdata) == 0) {
            const std::size_t close = document.find("]]>", open + kCdata.size());
            const std::size_t stop = close == std::string::npos ? document.size() : close;
            out += kCdata + cleanText(document.substr(open + kCdata.size(), stop - open - kCdata.size()), false);
            if (close != std::string::npos) out += "]]>";
            i = close == std::string::npos ? document.size() : close + 3;
            continue;
        }
        const std::size_t close = document.find('>', open);
        const std::size_t end = close == std::string::npos ? document.size() : close + 1;
        // Inside a tag only a control that is no layout goes (an attribute value's text).
        std::string tag = document.substr(open, end - open);
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, count
        // as below 0x20 and be blanked.
        for (char& c : tag)
            if (static_cast<unsigned char>(c) < 0x20 && !isLayout(c)) c = ' ';
        out += tag;
        i = end;
    }
    return out;
}

} // namespace titleText
