#include "metadata/id3v2Fields.h"

#include "support/urlCoding.h"

#include <stdexcept>
#include <string>

using uniString::utf8;

namespace ID3V2 {

namespace {

class fieldReader {
public:
    explicit fieldReader(const std::vector<uint8_t>& body) : m_body(body) {}

    size_t remaining() const { return m_body.size() - m_pos; }
    size_t position() const { return m_pos; }
    uint8_t byte() { return m_body[m_pos++]; }

    // The bytes before the next zero byte; the zero byte itself is consumed too. Without
    // one, everything that remains.
    utf8 narrowString(uint8_t encoding)
    {
        size_t end = m_pos;
        while (end < m_body.size() && m_body[end] != 0) ++end;
        const uint8_t* start = m_body.data() + m_pos;
        const size_t count = end - m_pos;
        m_pos = end < m_body.size() ? end + 1 : end;

        uniString::utf32 text;
        if (encoding == 3)
            uniString::utf32FromUtf8Bytes(text, start, count, false);
        else
            uniString::utf32FromLatin1(text, start, count);
        return uniString::utf8FromUtf32(text, false);
    }

    // Whole 16-bit units up to the next zero unit, counted from the string's first byte.
    // Without one, every whole unit that remains; an odd last byte is dropped.
    utf8 wideString(bool bigEndian)
    {
        std::vector<uint16_t> units;
        bool terminated = false;
        while (remaining() >= 2) {
            // Byte by byte: the tag gives no alignment. Built as the little-endian value,
            // so "native order" below means little-endian on every host.
            const uint16_t unit = static_cast<uint16_t>(m_body[m_pos] | (m_body[m_pos + 1] << 8));
            m_pos += 2;
            if (unit == 0) {
                terminated = true;
                break;
            }
            units.push_back(unit);
        }
        if (!terminated) m_pos = m_body.size();

        uniString::utf32 text;
        uniString::utf32FromUtf16(text, units.data(), units.size(), !bigEndian, false);
        return uniString::utf8FromUtf32(text, false);
    }

    utf8 rest64()
    {
        std::string out;
        base64Encode(reinterpret_cast<const char*>(m_body.data() + m_pos), remaining(), out);
        m_pos = m_body.size();
        return utf8(out);
    }

    uint64_t restNumber()
    {
        uint64_t value = 0;
        while (m_pos < m_body.size()) value = (value << 8) | m_body[m_pos++];
        return value;
    }

private:
    const std::vector<uint8_t>& m_body;
    size_t m_pos = 0;
};

}  // namespace

std::vector<utf8> decodeFrameFields(const std::vector<uint8_t>& body, const char* spec)
{
    std::vector<utf8> fields;
    if (!spec || !*spec || body.empty()) return fields;

    fieldReader in(body);
    uint8_t encoding = 0;
    size_t i = 0;
    size_t posAtRepeat = static_cast<size_t>(-1);
    for (;;) {
        const char letter = spec[i];
        switch (letter) {
        case 'e':
            encoding = in.byte();
            break;
        case 'u':
            fields.push_back(in.narrowString(0));
            break;
        case 's':
            if (encoding == 0 || encoding == 3)
                fields.push_back(in.narrowString(encoding));
            else if (encoding == 1 || encoding == 2)
                fields.push_back(in.wideString(encoding == 2));
            else
                throw std::runtime_error("unknown encoding " + std::to_string(encoding));
            break;
        case 'l': {
            if (in.remaining() < 3) throw std::runtime_error("not enough data");
            utf8 code;
            bool valid = true;
            for (int k = 0; k < 3; ++k) {
                const uint8_t c = in.byte();
                valid = valid && c >= '0' && c <= 'z';
                code.push_back(c);
            }
            fields.push_back(valid ? code : utf8());
            break;
        }
        case 'c':
            fields.push_back(utf8(std::to_string(in.byte())));
            break;
        case 'y':
            fields.push_back(utf8(std::to_string(in.restNumber())));
            break;
        case 'b':
            fields.push_back(in.rest64());
            break;
        case '+': {
            // A repeat that consumed nothing since the last one would never end.
            if (in.position() == posAtRepeat) break;
            posAtRepeat = in.position();
            size_t back = i;
            while (back > 0 && (spec[back] == '+' || spec[back] == ' ')) --back;
            i = back;
            if (in.remaining() == 0) break;
            continue;  // decode spec[i] again without moving on
        }
        default:
            break;  // blanks and other characters only make the field list readable
        }
        ++i;
        if (spec[i] == 0 || in.remaining() == 0) break;
    }

    while (!fields.empty() && fields.back().empty()) fields.pop_back();
    return fields;
}

}  // namespace ID3V2
