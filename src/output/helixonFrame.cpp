/*
 * Turns messages into frames appended to a send buffer, and turns received bytes back into a type
 * and text fields. The writers check the room for all their bytes before they append the first
 * one, and writeMetadataPieces relies on writeFrame for each slice of a long document. For
 * replies, frameReader collects one frame over as many calls as the socket needs, and parseReply
 * then cuts its text at the colons. loginText builds the login, enciphering two of its fields in
 * form 2.1. The frame reader is the one thing here that keeps state between calls.
 */
#include "output/helixonFrame.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "support/circularBuffer.h"

namespace helixon {

namespace {

struct contentType {
    const char* name;
    std::uint16_t type;
    const char* mime;
};

// Names are compared exactly, so the table holds lower-case ones. Two names may share a type and
// still differ in MIME type, as "aacp" and "aac" do.
const contentType kContentTypes[] = {
    {"mp3", AUDIO_MP3, "audio/mpeg"}, {"mpeg", AUDIO_MP3, "audio/mpeg"}, {"aacp", AUDIO_AAC, "audio/aacp"},
    {"aac", AUDIO_AAC, "audio/aac"},  {"vlb", AUDIO_VLB, "audio/vlb"},   {"ogg", AUDIO_OGG, "audio/ogg"},
};

const contentType* findContentType(const std::string& name)
{
    for (const contentType& c : kContentTypes)
        if (name == c.name) return &c;
    return nullptr;
}

// Shifting instead of copying memory gives the high byte first on any host: 0x1001 goes out as 10
// 01.
void putBigEndian16(std::uint8_t* at, std::uint16_t v) noexcept
{
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t bigEndian16(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t bigEndian32(const std::uint8_t* at) noexcept
{
    // Each byte is widened to unsigned before its shift: as a plain int, a byte of 0x80 or more
    // moved up by 24 would run into the sign bit.
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
           (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

// Type 0x7000 with 417 payload bytes gives 5A 00 70 00 01 A1. The length counts the payload alone,
// neither header nor terminator.
void frameHeader(std::uint8_t* header, std::uint16_t type, std::uint16_t length) noexcept
{
    header[0] = kSyncByte;
    header[1] = 0;
    putBigEndian16(header + 2, type);
    putBigEndian16(header + 4, length);
}

void needRoom(sendBuffer& out, std::uint32_t frameBytes)
{
    if (out.freeSpace() < frameBytes) throw std::runtime_error("writeTHROW overflow error.");
}

const std::uint8_t kTerminator = 0;

} // namespace

// On an unknown name type keeps the value the caller gave it, so the result has to be tested.
bool audioTypeFor(const std::string& encoderName, std::uint16_t& type)
{
    const contentType* c = findContentType(encoderName);
    if (c) type = c->type;
    return c != nullptr;
}

bool mimeTypeFor(const std::string& encoderName, std::string& mime)
{
    const contentType* c = findContentType(encoderName);
    if (c) mime = c->mime;
    return c != nullptr;
}

// A payload of 5 bytes takes 12 in the buffer: 6 of header, 5 of payload and the terminator. The
// payload may be null when length is 0.
void writeFrame(sendBuffer& out, const std::uint8_t* payload, std::uint16_t length, std::uint16_t type)
{
    // Checked as a whole first: a frame is never left half written.
    needRoom(out, kHeaderBytes + length + 1u);
    std::uint8_t header[kHeaderBytes];
    frameHeader(header, type, length);
    out.writeTHROW(header, kHeaderBytes, false);
    if (length) out.writeTHROW(payload, length, false);
    out.writeTHROW(&kTerminator, 1, false);
}

void writeTextMessage(sendBuffer& out, const std::string& text, std::uint16_t type)
{
    // Tested before the cast to 16 bits, which would silently wrap a longer size and put a wrong
    // length in the header.
    if (text.size() > kMaxPayload) throw std::runtime_error("writeTextMessage text too long");
    writeFrame(out, reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint16_t>(text.size()), type);
}

void writeTextMessage(sendBuffer& out, const std::ostringstream& text, std::uint16_t type)
{
    // The added NUL is part of the payload and counted in its length: "96:96" is sent with length
    // 6, and the frame's own terminator follows it.
    std::string s = text.str();
    s.push_back('\0');
    writeTextMessage(out, s, type);
}

void writeEmptyMessage(sendBuffer& out, std::uint16_t type) { writeFrame(out, nullptr, 0, type); }

// The header is appended before the ring is read, so n must not exceed what the ring holds;
// streamStep limits it to the fill first.
void writeAudioFrame(sendBuffer& out, circularBuffer& ring, std::uint16_t n, std::uint16_t type,
                     const std::string& logPrefix)
{
    needRoom(out, kHeaderBytes + n + 1u);
    std::uint8_t header[kHeaderBytes];
    frameHeader(header, type, n);
    out.writeTHROW(header, kHeaderBytes, false);
    if (out.writeFromRing(ring, n, false) != n)
        throw std::runtime_error(logPrefix + "Could not fully load data from circular buffer. Internal error.");
    out.writeTHROW(&kTerminator, 1, false);
}

unsigned metadataPieceCount(std::size_t documentBytes, int maxPayload) noexcept
{
    if (documentBytes == 0 || maxPayload < kMinPayload) return 0;
    // Each piece spends 6 bytes of its payload on the piece header. With a payload of 16377 a
    // slice is 16371 bytes, and the division rounds up: 16371 bytes make one piece, 16372 make
    // two.
    const std::size_t slice = static_cast<std::size_t>(maxPayload) - kPieceHeaderBytes;
    return static_cast<unsigned>((documentBytes + slice - 1) / slice);
}

std::uint64_t metadataFrameBytes(std::size_t documentBytes, int maxPayload) noexcept
{
    const std::uint64_t pieces = metadataPieceCount(documentBytes, maxPayload);
    // Every piece adds 13 bytes: frame header 6, piece header 6, terminator 1. A document of 20000
    // bytes at the largest payload makes 2 pieces and 20026 bytes.
    return documentBytes + pieces * (kHeaderBytes + kPieceHeaderBytes + 1);
}

std::size_t metadataLimit(int maxPayload) noexcept
{
    if (maxPayload < kMinPayload) return 0;
    // At the largest payload this is 32 * 16371 = 523872 bytes.
    return kMaxPieces * (static_cast<std::size_t>(maxPayload) - kPieceHeaderBytes);
}

unsigned writeMetadataPieces(sendBuffer& out, const std::string& document, std::uint16_t type, int maxPayload)
{
    if (maxPayload < kMinPayload || maxPayload > static_cast<int>(kMaxPayload))
        throw std::logic_error("writeMetadataPieces payload size out of range");
    const unsigned span = metadataPieceCount(document.size(), maxPayload);
    // Span and index travel as 16-bit fields, so a larger count could not be written.
    if (span > 0xFFFF) throw std::runtime_error("writeMetadataPieces document too large");
    // The room for all pieces is checked at once, because a document cut off after some of its
    // pieces would leave the server waiting for the rest.
    if (out.freeSpace() < metadataFrameBytes(document.size(), maxPayload))
        throw std::runtime_error("writeTHROW overflow error.");
    const std::size_t slice = static_cast<std::size_t>(maxPayload) - kPieceHeaderBytes;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(maxPayload));
    for (unsigned index = 1; index <= span; ++index) {
        const std::size_t from = (index - 1) * slice;
        // The last slice takes what is left: of 20000 bytes in slices of 16371, the second has
        // 3629.
        const std::size_t k = document.size() - from < slice ? document.size() - from : slice;
        putBigEndian16(&payload[0], 1);
        putBigEndian16(&payload[2], static_cast<std::uint16_t>(span));
        putBigEndian16(&payload[4], static_cast<std::uint16_t>(index));
        document.copy(reinterpret_cast<char*>(&payload[kPieceHeaderBytes]), k, from);
        writeFrame(out, payload.data(), static_cast<std::uint16_t>(kPieceHeaderBytes + k), type);
    }
    return span;
}

// "ACK" and "ACK:" both give "ACK" and an empty field, and "ACK:5" gives "ACK", "5" and an empty
// one. Any text that is not empty therefore has at least two fields, which the reply checks count
// on.
std::vector<std::string> splitReplyText(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (!text.empty() && text.back() != ':') fields.push_back(std::string());
    return fields;
}

void parseReply(const std::uint8_t* frame, std::size_t length, std::vector<std::string>& fields, std::uint16_t& type)
{
    fields.clear();
    type = 0;
    // Even a frame too short for a header yields one empty field, so a reader of the fields may
    // look at the first without a test.
    if (length < kHeaderBytes) {
        fields.push_back(std::string());
        return;
    }
    type = bigEndian16(frame + 2);
    std::size_t payload = bigEndian16(frame + 4);
    // The length in the header is held to the bytes really there, so the text scan cannot run past
    // the frame.
    if (payload > length - kHeaderBytes) payload = length - kHeaderBytes;
    const char* text = reinterpret_cast<const char*>(frame + kHeaderBytes);
    std::size_t n = 0;
    while (n < payload && text[n] != '\0') ++n;
    fields = splitReplyText(std::string(text, n));
}

// Blocks are enciphered independently of each other. 9 bytes of data make two blocks and so 32 hex
// digits; empty data gives an empty string.
std::string xteaEncipherHex(const std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                            std::size_t keyLength)
{
    std::uint8_t keyBytes[16] = {0};
    for (std::size_t i = 0; i < 16 && i < keyLength; ++i) keyBytes[i] = key[i];
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = bigEndian32(keyBytes + 4 * i);

    std::string hex;
    char digits[17];
    for (std::size_t at = 0; at < length; at += 8) {
        std::uint8_t block[8] = {0};
        for (std::size_t i = 0; i < 8 && at + i < length; ++i) block[i] = data[at + i];
        std::uint32_t v0 = bigEndian32(block), v1 = bigEndian32(block + 4), sum = 0;
        const std::uint32_t delta = 0x9E3779B9u;
        // The second half of a cycle uses the v0 and sum just changed, so the order of the three
        // lines matters. The key word comes from sum: in the first cycle k[0], then, with sum at
        // 0x9E3779B9, k[3]. Overflow of the unsigned sums is part of the cipher.
        for (int cycle = 0; cycle < 32; ++cycle) {
            v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
            sum += delta;
            v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
        }
        std::snprintf(digits, sizeof digits, "%08x%08x", v0, v1);
        hex += digits;
    }
    return hex;
}

std::string loginText(bool form21, int streamId, const std::string& userId, const std::string& authentication,
                      const std::vector<std::uint8_t>& cipherKey)
{
    if (!form21) return "2:" + std::to_string(streamId) + ":" + userId + ":" + authentication;
    const std::uint8_t* key = cipherKey.empty() ? nullptr : cipherKey.data();
    // Hex digits contain no ':', so the enciphered fields cannot add separators to the text.
    return "2.1:" + std::to_string(streamId) + ":" +
           xteaEncipherHex(reinterpret_cast<const std::uint8_t*>(userId.data()), userId.size(), key,
                           cipherKey.size()) +
           ":" +
           xteaEncipherHex(reinterpret_cast<const std::uint8_t*>(authentication.data()), authentication.size(), key,
                           cipherKey.size());
}

// Each check runs as soon as its bytes are in, so a bad sync byte or length fails without waiting
// for the payload.
frameReader::result frameReader::examine()
{
    if (m_count < kHeaderBytes) return wouldBlock;
    if (m_buffer[0] != kSyncByte) {
        m_reason = "Bad packet. no sync byte";
        return failed;
    }
    const std::uint32_t payload = bigEndian16(&m_buffer[4]);
    // This limit also keeps the receive inside the buffer: 6 + 16377 + 1 is exactly its 16384
    // bytes.
    if (payload > kMaxPayload) {
        m_reason = "Payload is larger than allowed maximum";
        return failed;
    }
    if (m_count < kHeaderBytes + payload + 1) return wouldBlock;
    if (m_buffer[kHeaderBytes + payload] != 0) {
        m_reason = "Packet is not null terminated";
        return failed;
    }
    return complete;
}

// The count is kept between calls, so a frame may arrive in any number of parts. First the 6
// header bytes are asked for; with a payload of 10 the next request is for 11, terminator
// included.
frameReader::result frameReader::readStep(int socket)
{
    for (;;) {
        const result r = examine();
        if (r != wouldBlock) return r;
        // Never more than this frame still lacks: a following frame stays in the socket.
        const std::uint32_t want =
            m_count < kHeaderBytes ? kHeaderBytes - m_count
                                   : kHeaderBytes + bigEndian16(&m_buffer[4]) + 1 - m_count;
        const ssize_t n = ::recv(socket, &m_buffer[m_count], want, 0);
        if (n > 0) {
            m_count += static_cast<std::uint32_t>(n);
            continue;
        }
        // At least one byte was asked for, so 0 means that the other side closed the connection.
        if (n == 0) {
            m_reason = "Server went away";
            return failed;
        }
        // An interrupted call is treated like an empty socket: the caller waits and comes back,
        // with the bytes so far kept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wouldBlock;
        m_reason = "Socket read error";
        return failed;
    }
}

} // namespace helixon
