#pragma once
// Builds ID3v1 and ID3v2 tags byte by byte for the reader's tests, malformed ones
// included: every size and flag can be set by hand.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace id3test {

typedef std::vector<uint8_t> bytes;

inline bytes raw(const std::string& s) { return bytes(s.begin(), s.end()); }

inline void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline bytes syncsafe(uint32_t v)
{
    return {uint8_t((v >> 21) & 0x7F), uint8_t((v >> 14) & 0x7F), uint8_t((v >> 7) & 0x7F), uint8_t(v & 0x7F)};
}

inline bytes bigEndian(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A frame: identifier, size (big-endian for version 3, syncsafe for 4), the two flag
// bytes, then the body. sizeOverride replaces the size written in the header.
inline bytes frame(int version, const std::string& id, const bytes& body, uint8_t statusFlags = 0,
                   uint8_t formatFlags = 0, int64_t sizeOverride = -1)
{
    bytes out = raw(id);
    const uint32_t size = sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(body.size());
    append(out, version >= 4 ? syncsafe(size) : bigEndian(size));
    out.push_back(statusFlags);
    out.push_back(formatFlags);
    append(out, body);
    return out;
}

// A text frame in encoding 0 (or the given one) with a terminating zero.
inline bytes textFrame(int version, const std::string& id, const std::string& text, uint8_t encoding = 0)
{
    bytes body{encoding};
    append(body, raw(text));
    body.push_back(0);
    return frame(version, id, body);
}

struct tagSpec {
    int version = 3;
    int revision = 0;
    uint8_t flags = 0;
    bytes extendedHeader;  // written after the header; set flag 0x40 yourself
    bytes frames;
    size_t padding = 0;
    int64_t sizeOverride = -1;  // replaces the tag size in the header
};

inline bytes tag(const tagSpec& spec)
{
    bytes out = raw("ID3");
    out.push_back(uint8_t(spec.version));
    out.push_back(uint8_t(spec.revision));
    out.push_back(spec.flags);
    const size_t size = spec.extendedHeader.size() + spec.frames.size() + spec.padding;
    append(out, syncsafe(spec.sizeOverride >= 0 ? uint32_t(spec.sizeOverride) : uint32_t(size)));
    append(out, spec.extendedHeader);
    append(out, spec.frames);
    out.insert(out.end(), spec.padding, 0);
    return out;
}

// An ID3v1 tag; each text is cut or zero-filled to its field.
inline bytes v1Tag(const std::string& title, const std::string& artist, const std::string& album,
                   const std::string& year, const std::string& comment, uint8_t genre)
{
    bytes out = raw("TAG");
    auto field = [&](const std::string& s, size_t n) {
        for (size_t i = 0; i < n; ++i) out.push_back(i < s.size() ? uint8_t(s[i]) : 0);
    };
    field(title, 30);
    field(artist, 30);
    field(album, 30);
    field(year, 4);
    field(comment, 30);
    out.push_back(genre);
    return out;
}

// Something that is not a tag, to stand in for the audio.
inline bytes audio(size_t n = 400)
{
    bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(i % 4 == 0 ? 0xFF : 0x55));
    return out;
}

inline bool writeFile(const std::string& path, const bytes& content)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace id3test
