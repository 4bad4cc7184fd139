#pragma once
// The version-2 wire format towards a streaming server: frames (sync byte,
// reserved byte, big-endian message type and payload length, payload, a 0
// terminator), the message codes, the text replies and their fields, the
// metadata pieces, the login text and the cipher that hides the login in
// form 2.1. Everything here is a plain function of its arguments except the
// frame reader, which one thread owns.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/byteBuffer.h"
#include "support/sync.h"

class circularBuffer;

namespace helixon {

typedef byteBuffer<WEX_namespace::mutex> sendBuffer;

constexpr std::uint8_t kSyncByte = 0x5A;
constexpr std::uint32_t kHeaderBytes = 6;
constexpr std::uint32_t kMaxPayload = 16377;
constexpr std::uint32_t kMaxFrameBytes = 16384;  // header, largest payload, terminator
constexpr std::uint32_t kPieceHeaderBytes = 6;
constexpr std::uint32_t kMaxPieces = 32;
// The smallest negotiated payload taken: a metadata piece header and one byte.
constexpr int kMinPayload = static_cast<int>(kPieceHeaderBytes) + 1;

constexpr std::uint16_t AUTHENTICATIONREQUEST = 0x1001;
constexpr std::uint16_t BROADCASTSETUP = 0x1002;
constexpr std::uint16_t NEGOTIATEBUFFERSIZE = 0x1003;
constexpr std::uint16_t STANDBY = 0x1004;
constexpr std::uint16_t TERMINATE = 0x1005;
constexpr std::uint16_t FLUSHCACHEDMETADATA = 0x1006;
constexpr std::uint16_t LISTENERAUTHENTICATION = 0x1007;
constexpr std::uint16_t MAX_PAYLOAD_SIZE = 0x1008;
constexpr std::uint16_t CIPHER = 0x1009;
constexpr std::uint16_t MSGMIMETYPE = 0x1040;
constexpr std::uint16_t FILETRANSFERBEGIN = 0x1050;
constexpr std::uint16_t FILETRANSFERDATA = 0x1051;
constexpr std::uint16_t ICYNAME = 0x1100;
constexpr std::uint16_t ICYGENRE = 0x1101;
constexpr std::uint16_t ICYURL = 0x1102;
constexpr std::uint16_t ICYPUB = 0x1103;
constexpr std::uint16_t METADATAXML = 0x3901;
constexpr std::uint16_t METADATAXMLNEW = 0x3902;
constexpr std::uint16_t AUDIO_MP3 = 0x7000;
constexpr std::uint16_t AUDIO_VLB = 0x8000;
constexpr std::uint16_t AUDIO_AAC = 0x8003;
constexpr std::uint16_t AUDIO_OGG = 0x8004;

// The audio data type and the MIME type of an encoder name ("mp3", "aacp"
// ...); false when the name has none. The caller lower-cases the name where
// it should be.
bool audioTypeFor(const std::string& encoderName, std::uint16_t& type);
bool mimeTypeFor(const std::string& encoderName, std::string& mime);

// The frame writers append to the send buffer of the broadcaster's own
// thread. A frame that does not fit throws "writeTHROW overflow error." and
// leaves the buffer as it was.
void writeFrame(sendBuffer& out, const std::uint8_t* payload, std::uint16_t length, std::uint16_t type);
// The string's bytes, no NUL.
void writeTextMessage(sendBuffer& out, const std::string& text, std::uint16_t type);
// The stream's text and one NUL.
void writeTextMessage(sendBuffer& out, const std::ostringstream& text, std::uint16_t type);
void writeEmptyMessage(sendBuffer& out, std::uint16_t type);
// A frame of n bytes moved straight from the ring. A ring that delivers
// fewer throws logPrefix + "Could not fully load data from circular buffer.
// Internal error."
void writeAudioFrame(sendBuffer& out, circularBuffer& ring, std::uint16_t n, std::uint16_t type,
                     const std::string& logPrefix);
// The document as pieces of at most maxPayload bytes each (a 6-byte piece
// header: id 1, span, index; then the next slice). An empty document gives
// none. Returns the number of pieces. maxPayload must be at least kMinPayload.
unsigned writeMetadataPieces(sendBuffer& out, const std::string& document, std::uint16_t type, int maxPayload);
// Pieces and bytes (frames included) writeMetadataPieces would write.
unsigned metadataPieceCount(std::size_t documentBytes, int maxPayload) noexcept;
std::uint64_t metadataFrameBytes(std::size_t documentBytes, int maxPayload) noexcept;
// The largest document that may be sent: 32 pieces.
std::size_t metadataLimit(int maxPayload) noexcept;

// The fields of a reply text: cut at every ':', and one more, empty field
// when the text is not empty and does not end with ':'. "" gives one field.
std::vector<std::string> splitReplyText(const std::string& text);
// A whole frame: its type and the fields of its payload text, read up to the
// first NUL (or the terminator).
void parseReply(const std::uint8_t* frame, std::size_t length, std::vector<std::string>& fields, std::uint16_t& type);

// The published block cipher (64-bit blocks, 128-bit key, 32 cycles) as the
// login uses it: the key zero-padded or cut to 16 bytes, the data
// zero-padded to whole blocks, every 32-bit half as 8 lower-case hex digits.
std::string xteaEncipherHex(const std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                            std::size_t keyLength);

// The login text: "2:<stream id>:<user id>:<authentication>" (form 2.0) or
// "2.1:<stream id>:<hex user id>:<hex authentication>" under the cipher key.
std::string loginText(bool form21, int streamId, const std::string& userId, const std::string& authentication,
                      const std::vector<std::uint8_t>& cipherKey);

// Reads one frame from a non-blocking socket into its own 16384-byte buffer,
// never past the frame's end, so that what follows stays in the socket.
class frameReader {
public:
    enum result { complete, wouldBlock, failed };

    frameReader() : m_buffer(kMaxFrameBytes) {}
    // Starts a new frame.
    void reset() noexcept { m_count = 0; }
    // Receives what the socket has of the frame. failed: reason() says why
    // ("Bad packet. no sync byte", "Payload is larger than allowed maximum",
    // "Packet is not null terminated", "Socket read error", "Server went away").
    result readStep(int socket);
    const std::uint8_t* frame() const noexcept { return m_buffer.data(); }
    std::uint32_t count() const noexcept { return m_count; }
    const std::string& reason() const noexcept { return m_reason; }

private:
    // complete, failed, or wouldBlock when more bytes are needed.
    result examine();

    std::vector<std::uint8_t> m_buffer;
    std::uint32_t m_count = 0;
    std::string m_reason;
};

} // namespace helixon
