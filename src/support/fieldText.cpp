/*
 * Finds the first reason why a text could not be stored and read back unchanged. fieldTextFault
 * walks the bytes one UTF-8 sequence at a time; settingTextFault runs it first and then looks at
 * the blanks, and the two THROW functions turn a non-empty answer into an exception.
 */
#include "support/fieldText.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "support/uniString.h"

namespace {

// Two digits at least, so a caller can cut off "0x": byte 0x85 becomes "U+0085".
std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string at(std::size_t offset) { return " at byte " + std::to_string(offset); }

} // namespace

std::string fieldTextFault(const std::string& text, std::size_t maxBytes) {
    if (text.size() > maxBytes)
        return "is longer than " + std::to_string(maxBytes) + " bytes (" + std::to_string(text.size()) + ")";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // n is the length of the sequence at i, and 0 stops the walk, so the later tests may read
        // n bytes from i.
        const std::size_t n = uniString::wellFormedUtf8Length(bytes + i, text.size() - i);
        if (n == 0) return "is not valid UTF-8" + at(i);
        const std::uint8_t b = bytes[i];
        if (n == 1 && (b < 0x20 || b == 0x7F)) return "holds a control character (" + hexByte(b) + ")" + at(i);
        // U+0080-U+009F are C2 80 - C2 9F.
        if (n == 2 && b == 0xC2 && bytes[i + 1] < 0xA0)
            return "holds a control character (U+00" + hexByte(bytes[i + 1]).substr(2) + ")" + at(i);
        // EF BF BE and EF BF BF are U+FFFE and U+FFFF.
        if (n == 3 && b == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE)
            return "holds a character XML cannot hold" + at(i);
        i += n;
    }
    return std::string();
}

void checkFieldTextTHROW(const std::string& field, const std::string& text, std::size_t maxBytes) {
    const std::string fault = fieldTextFault(text, maxBytes);
    if (!fault.empty()) throw std::runtime_error("The field " + field + " " + fault);
}

std::string settingTextFault(const std::string& text, std::size_t maxBytes) {
    const std::string fault = fieldTextFault(text, maxBytes);
    if (!fault.empty()) return fault;
    // Control characters are refused above: of the bytes trimmed, only the blank is left.
    if (!text.empty() && text.find_first_not_of(' ') == std::string::npos) return "is only blanks";
    // Empty text passes; front() and back() are read only when there is a byte.
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return "begins or ends with a blank, which the configuration file does not keep";
    return std::string();
}

void checkSettingTextTHROW(const std::string& field, const std::string& text, std::size_t maxBytes) {
    const std::string fault = settingTextFault(text, maxBytes);
    if (!fault.empty()) throw std::runtime_error("The field " + field + " " + fault);
}

// Empty text gives npos as well, so it counts as blank.
bool isBlankText(const std::string& text) noexcept {
    return text.find_first_not_of(" \t") == std::string::npos;
}
