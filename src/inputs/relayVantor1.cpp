/*
 * Cycles through three states: audio up to the next metadata point, the length byte, then the text
 * block, and back to audio. Each state call makes one receive; when it brings 0 bytes the state
 * stays, and a partial read is continued by the next call. All states share one buffer, so its
 * audio or text must be used before the next receive overwrites it.
 */
#include "inputs/relayVantor1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/trackInfo.h"
#include "config/config.h"
#include "support/circularBuffer.h"
#include "support/stringUtils.h"

namespace {

// The largest metadata block (255 x 16 bytes) and the NUL put after it.
const int kMinBuffer = 4081;

} // namespace

std::string urlEncodeTitle(const std::string& text) {
    std::string out;
    for (char raw : text) {
        unsigned char c = static_cast<unsigned char>(raw);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += raw;
            continue;
        }
        // The replacements are percent-encoded too: A'b becomes A%60b.
        if (c == '\'' || c == '"') c = '`';
        else if (c == '<') c = '(';
        else if (c == '>') c = ')';
        char code[8];
        std::snprintf(code, sizeof code, "%%%02X", c);
        out += code;
    }
    return out;
}

// block must end in a NUL, since strstr and strlen search it. The title runs to the first "';", so
// an apostrophe inside it survives; without that ending the rest of the block is taken. title is
// left untouched when false is returned.
bool streamTitleOf(const char* block, std::string& title) {
    static const char kKey[] = "StreamTitle='";
    const char* start = std::strstr(block, kKey);
    if (!start) return false;
    start += sizeof kKey - 1;
    const char* end = std::strstr(start, "';");
    if (!end) end = start + std::strlen(start);
    title.clear();
    // Narrowed to ASCII: every byte of a multi-byte UTF-8 character (and any
    // stray byte of a text that is not UTF-8) is 128 or more.
    for (const char* p = start; p < end; ++p)
        if (static_cast<unsigned char>(*p) < 128) title += *p;
    return true;
}

relay_vantor1::relay_vantor1(relayOutput& output, const std::string& subtype, int metaInterval)
    : microRelay(output, 1), m_subtype(subtype), m_metaInterval(metaInterval > 0 ? metaInterval : 0) {
    m_bufferSize = kMinBuffer;
    if (m_metaInterval > 0) {
        m_bytesUntilMetadata = m_metaInterval;
        // An interval of 1000 gives 4081 bytes, 16000 gives 16000 and 100000 gives 65536.
        m_bufferSize = std::max(std::min(m_metaInterval, kMaxChunk), kMinBuffer);
    }
    m_buffer.reset(new std::uint8_t[static_cast<std::size_t>(m_bufferSize)]);
}

void relay_vantor1::runState(int socket) {
    switch (m_state) {
    case getData: state_GetData(socket); break;
    case getMetadataLength: state_GetMetadataLength(socket); break;
    case getMetadata: state_GetMetadata(socket); break;
    default: throw std::runtime_error("Unknown state in timeSlice");
    }
}

void relay_vantor1::state_GetData(int socket) {
    m_metaReceived = 0;
    int got;
    if (m_metaInterval == 0) {
        got = receive(socket, m_buffer.get(), m_bufferSize);
    } else {
        // Never asks for more than the audio left, or the length byte would be relayed as sound.
        // With an interval of 100000 a full first read of 65536 leaves 34464 for later calls.
        got = receive(socket, m_buffer.get(), std::min(m_bytesUntilMetadata, m_bufferSize));
        m_bytesUntilMetadata -= got;
        if (m_bytesUntilMetadata == 0) m_state = getMetadataLength;
    }
    if (got > 0) putAudio(m_buffer.get(), got);
}

void relay_vantor1::state_GetMetadataLength(int socket) {
    if (receive(socket, m_buffer.get(), 1) == 0) return;
    m_metaReceived = 0;
    m_metaLength = m_buffer[0] * 16;
    // A zero length means no block follows, so the audio count restarts at once.
    if (m_metaLength == 0) {
        m_state = getData;
        m_bytesUntilMetadata = m_metaInterval;
    } else {
        m_state = getMetadata;
    }
}

void relay_vantor1::state_GetMetadata(int socket) {
    const int got = receive(socket, m_buffer.get() + m_metaReceived, m_metaLength - m_metaReceived);
    if (got == 0) return;
    m_metaReceived += got;
    if (m_metaReceived < m_metaLength) return;
    m_buffer[m_metaLength] = 0;
    // Set before the text is examined, so a block without a title also leads back to audio.
    m_state = getData;
    m_bytesUntilMetadata = m_metaInterval;
    std::string title;
    if (!streamTitleOf(reinterpret_cast<const char*>(m_buffer.get()), title)) return;
    // An upstream without a title of its own: the station's.
    if (trimCopy(title).empty()) title = g_config.streamtitle();
    trackInfo info;
    info.m_title = uniString::utf8(urlEncodeTitle(title));
    info.streamTitleFlag() = true;
    m_titleLog.info("Relaying metadata (" + info.m_title.toStdString() + ")");
    putTitle(info);
}
