/*
 * Finds a sync byte, completes the header, then completes the frame and passes its payload on by
 * type. The three states fill one buffer from its start, with m_received counting the bytes of the
 * current frame, sync byte included, so a frame may arrive over many calls. Metadata payloads are
 * copied into an assembly kept per type, because the next frame overwrites the buffer. The joined
 * text goes to putTitle once no piece is missing.
 */
#include "inputs/relayVantor2.h"

#include <algorithm>
#include <stdexcept>

#include "audio/trackInfo.h"
#include "config/config.h"
#include "output/helixonFrame.h"
#include "support/circularBuffer.h"
#include "support/stringUtils.h"

namespace {

const std::uint8_t kSync = helixon::kSyncByte;
const int kHeader = static_cast<int>(helixon::kHeaderBytes);
const int kMaxMessage = static_cast<int>(helixon::kMaxPayload);
const int kMaxPieces = static_cast<int>(helixon::kMaxPieces);
const std::uint16_t kSongXml = helixon::METADATAXML;
const std::uint16_t kFrameXml = helixon::METADATAXMLNEW;
// The most of a relayed XML title that goes into its log line.
const std::size_t kLoggedXml = 2048;
// Every type from the first audio code on counts as audio, whatever its codec.
const std::uint16_t kFirstAudio = helixon::AUDIO_MP3;

// High byte first: 0x39 0x02 gives 0x3902.
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

} // namespace

relay_vantor2::relay_vantor2(relayOutput& output, const std::string& subtype, int maxMessage)
    : microRelay(output, 2), m_subtype(subtype) {
    const int bounded = std::min(std::max(maxMessage, 0), kMaxMessage);
    // A frame takes its payload length plus 7 bytes. The floor and the spare 100 give at least
    // 16384 bytes, even when maxMessage is zero or negative.
    m_bufferSize = std::max(bounded + 7, 16284) + 100;
    m_buffer.reset(new std::uint8_t[static_cast<std::size_t>(m_bufferSize)]);
}

void relay_vantor2::runState(int socket) {
    switch (m_state) {
    case syncSearch: state_SyncSearch(socket); break;
    case getHeader: state_GetHeader(socket); break;
    case getFrame: state_GetFrame(socket); break;
    default: throw std::runtime_error("Unknown state in timeSlice");
    }
}

void relay_vantor2::state_SyncSearch(int socket) {
    if (receive(socket, m_buffer.get(), 1) == 0) return;
    if (m_buffer[0] == kSync) {
        m_received = 1;
        m_state = getHeader;
    } else {
        m_faultLog.warning("Sync search");
    }
}

void relay_vantor2::state_GetHeader(int socket) {
    m_received += receive(socket, m_buffer.get() + m_received, kHeader - m_received);
    // The length in bytes 4 and 5 can be trusted to be present only once the whole header is in.
    if (m_received < kHeader) return;
    // A frame longer than the buffer is never read into it.
    if (be16(m_buffer.get() + 4) + 7 > m_bufferSize)
        throw std::runtime_error("Frame of " + std::to_string(be16(m_buffer.get() + 4)) +
                                 " bytes is larger than the relay's buffer");
    m_state = getFrame;
}

void relay_vantor2::state_GetFrame(int socket) {
    const int length = be16(m_buffer.get() + 4);
    // Asks for just the rest of this frame, so the next receive starts at the following frame's
    // first byte.
    m_received += receive(socket, m_buffer.get() + m_received, length + 7 - m_received);
    if (m_received < length + 7) return;
    const std::uint16_t type = static_cast<std::uint16_t>(be16(m_buffer.get() + 2));
    // Reset before the payload is handed on, so every outcome below, an unsupported type included,
    // continues with a new sync search. The payload itself stays in the buffer until then.
    m_received = 0;
    m_state = syncSearch;
    const std::uint8_t* payload = m_buffer.get() + kHeader;
    if (type >= kFirstAudio)
        putAudio(payload, length);
    else if (type == kSongXml || type == kFrameXml)
        metadataPiece(type, payload, length);
    else
        m_faultLog.warning("Unsupported packet type " + tos(type));
}

void relay_vantor2::metadataPiece(std::uint16_t type, const std::uint8_t* payload, int length) {
    if (length < 6) {
        m_faultLog.error("Metadata packet size is too small");
        return;
    }
    const int id = be16(payload);
    const int span = be16(payload + 2);
    const int index = be16(payload + 4);
    if (span < 1 || span > kMaxPieces) {
        m_faultLog.error("Metadata has out of range span " + std::to_string(span));
        return;
    }
    if (index < 1 || index > kMaxPieces) {
        m_faultLog.error("Metadata index is out of range " + std::to_string(index));
        return;
    }
    if (index > span) {
        m_faultLog.error("Metadata index is greater than span " + std::to_string(span) + "/" + std::to_string(index));
        return;
    }
    // One assembly per type keeps the pieces of the two XML forms from mixing.
    assembly& a = m_assemblies[type];
    // A different span, a different id or a slot already filled starts a new set. The size is
    // compared first, so the slot is looked up only when index lies within the vector. For span 3,
    // pieces 2, 1 and 3 complete a set; it is kept, and a repeated piece 2 then clears it and
    // starts over.
    if (static_cast<int>(a.m_pieces.size()) != span || a.m_id != id || a.m_pieces[index - 1]) a.m_pieces.clear();
    a.m_id = id;
    a.m_pieces.resize(static_cast<std::size_t>(span));
    // Trailing NULs are dropped from each piece, or they would end up in the middle of the joined
    // XML.
    int textLength = length - 6;
    while (textLength > 0 && payload[6 + textLength - 1] == 0) --textLength;
    a.m_pieces[index - 1].reset(
        new std::string(reinterpret_cast<const char*>(payload + 6), static_cast<std::size_t>(textLength)));
    std::string joined;
    for (const auto& piece : a.m_pieces) {
        // An empty slot means a piece is still to come; those stored so far wait in the assembly.
        if (!piece) return;
        joined += *piece;
    }
    m_titleLog.info("Relaying metadata." + loggableText(joined, kLoggedXml));
    trackInfo info;
    info.m_xml = uniString::utf8(joined);
    (type == kSongXml ? info.xmlSongFormFlag() : info.xmlFrameIdFormFlag()) = true;
    putTitle(info);
}
