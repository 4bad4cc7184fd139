#pragma once
// The version-1 relay protocol: the body is the audio itself, interrupted
// every metadata interval bytes by a length byte L and L x 16 bytes of text
// such as StreamTitle='...'; whose title is handed on. An interval of 0 or
// below means the stream has no metadata.

#include <memory>
#include <string>

#include "inputs/microRelay.h"

class relay_vantor1 final : public microRelay {
public:
    relay_vantor1(relayOutput& output, const std::string& subtype, int metaInterval);

    // Audio is read in pieces of at most this many bytes, whatever interval
    // the server announces.
    static constexpr int kMaxChunk = 65536;

private:
    void runState(int socket) override;
    void state_GetData(int socket);
    void state_GetMetadataLength(int socket);
    void state_GetMetadata(int socket);

    enum { getData = 0, getMetadataLength = 1, getMetadata = 2 };

    std::string m_subtype;
    int m_bytesUntilMetadata = 0;
    int m_metaInterval;
    int m_state = getData;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    int m_bufferSize;
    int m_metaReceived = 0;
    int m_metaLength = 0;
};

// Letters and digits kept, every other character percent-encoded as "%XX",
// with ' and " first turned into `, < into ( and > into ).
std::string urlEncodeTitle(const std::string& text);
// The StreamTitle of a metadata block, narrowed to ASCII; false without one.
bool streamTitleOf(const char* block, std::string& title);
