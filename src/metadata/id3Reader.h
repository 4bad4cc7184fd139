#pragma once
// Reading of ID3v1 and ID3v2 (versions 2.3 and 2.4) tags of MP3 files into a
// metadata record. The readers never throw and never trust a size from the file: what
// they refuse they log ("[ID3V2]" lines) and report as no tag. They work on the
// caller's FILE* (any position on entry) and never close it. No shared mutable state:
// any thread may read tags.

#include "support/uniString.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class metadata;

// Tries ID3v2, then ID3v1; the record is cleared before each attempt, so a refused
// ID3v2 tag leaves nothing behind. tagSize and tagOffset are set only on success: for
// ID3v2 the tag size + 10 and 0, for ID3v1 128 and the file position of "TAG".
bool readID3Tags(const uniString::utf8& fileName, FILE* file, int64_t& tagSize,
                 int64_t& tagOffset, metadata& tags);
// Each adds to the record without clearing it first.
bool readID3V2Tag(const uniString::utf8& fileName, FILE* file, int64_t& tagSize,
                  int64_t& tagOffset, metadata& tags);
bool readID3V1Tag(FILE* file, int64_t& tagSize, int64_t& tagOffset, metadata& tags);

// The 10-byte tag header, followed in m_bytes by a version-3 extended header.
struct id3v2Header {
    uint8_t m_bytes[24] = {};
    uint32_t m_extendedLength = 0;  // bytes of the extended header, 0 without one

    bool valid() const;
    int majorVersion() const { return m_bytes[3]; }
    int revision() const { return m_bytes[4]; }
    bool unsynchronised() const { return (m_bytes[5] & 0x80) != 0; }
    bool hasExtendedHeader() const { return (m_bytes[5] & 0x40) != 0; }
    uint32_t tagSize() const;  // bytes after the 10-byte header
    // The frames and padding: the tag size less the extended header.
    uint32_t framesAreaLength() const { return tagSize() - m_extendedLength; }
};

// Reads the header at the current position and, when it is valid, its extended header,
// and logs the "[ID3V2] Version " line. Throws std::runtime_error
// "Suspicious extended header size of N" for a version-4 extended header above 100 or
// below 4 bytes, and "Extended header size of N exceeds the tag size of M".
void readID3V2Header(id3v2Header& header, FILE* file);

// One frame header with the extra bytes its format flags announce.
struct id3v2FrameHeader {
    explicit id3v2FrameHeader(int version) : m_version(version) {}

    int m_version;
    char m_id[5] = {};  // empty at the padding
    uint8_t m_size[4] = {};
    uint8_t m_flags[2] = {};
    uint8_t m_decompressedSize[4] = {};
    uint8_t m_encryptionMethod = 0;
    uint8_t m_dataLength[4] = {};

    std::string identifier() const { return std::string(m_id); }
    uint32_t frameSize() const;  // bytes after the 10-byte header
    bool compressed() const;
    bool encrypted() const;
    uint32_t extraBytes() const;
    uint32_t payloadLength() const { return frameSize() - extraBytes(); }
};

// Throws std::runtime_error "Bad frame ID" for an identifier outside "0".."z", and
// "Bad frame size of N" when the frame is smaller than its extra bytes.
void readID3V2FrameHeader(id3v2FrameHeader& header, FILE* file);
// Throws std::runtime_error "Bad frame size of N" above 10,240,000 bytes. Bytes a short
// read does not fill stay zero.
void readID3V2FramePayload(std::vector<uint8_t>& payload, FILE* file, uint32_t length);

uint32_t readBigEndian32(const uint8_t* bytes);
uint32_t readSyncsafe32(const uint8_t* bytes);
void writeBigEndian32(uint32_t value, uint8_t* bytes);
void writeSyncsafe32(uint32_t value, uint8_t* bytes);  // bits above 27 are lost
