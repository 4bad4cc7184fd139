#pragma once
// The version-2 relay protocol: the body is a sequence of Helixon frames.
// Audio frames (type 0x7000 and up) go into the relay ring; XML metadata
// messages (0x3901 song form, 0x3902 frame-id form), which the server may
// split into up to 32 pieces in any order, are put together and handed on
// whole. Every frame must begin with its own sync byte; bytes before one are
// skipped with a warning each.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inputs/microRelay.h"

class relay_vantor2 final : public microRelay {
public:
    // maxMessage: the server's largest payload, bounded to the protocol's
    // 16,377 bytes whatever it announces.
    relay_vantor2(relayOutput& output, const std::string& subtype, int maxMessage);

    int bufferSize() const noexcept { return m_bufferSize; }

private:
    void runState(int socket) override;
    struct assembly {
        int m_id = 0;
        std::vector<std::unique_ptr<std::string>> m_pieces;
    };

    void state_SyncSearch(int socket);
    void state_GetHeader(int socket);
    void state_GetFrame(int socket);
    void metadataPiece(std::uint16_t type, const std::uint8_t* payload, int length);

    enum { syncSearch = 0, getHeader = 1, getFrame = 2 };

    int m_state = syncSearch;
    std::string m_subtype;
    int m_bufferSize;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    int m_received = 0;
    std::map<std::uint16_t, assembly> m_assemblies;
};
