#pragma once
// Reads the 32-bit header of the first MPEG audio frame in a block of bytes (MPEG-1, MPEG-2
// and the MPEG 2.5 extension, Layers I to III). No state: any thread.

#include <cstdint>

struct audioFrameInfo {
    uint32_t sampleRate = 0;  // Hz
    uint32_t channels = 0;    // 1 for single-channel mode, 2 for the other three
    uint32_t bitRate = 0;     // bit/s
    uint32_t frameBytes = 0;  // the whole frame, header and padding included
    uint32_t samples = 0;     // per channel in the frame
    bool valid = false;       // the other fields mean something only when set
};

// Bits, most significant first, over a byte array.
class headerBitReader {
public:
    headerBitReader(const uint8_t* data, uint32_t length) : m_bytesLeft(length), m_next(data) {}

    // Sets out to the next count bits (at most the width of out). Throws std::runtime_error
    // "Inadequate header bits" when the bytes run out.
    void readBits(unsigned count, uint8_t& out);
    void readBits(unsigned count, uint16_t& out);

private:
    void nextByte();

    uint32_t m_bytesLeft;
    const uint8_t* m_next;
    uint32_t m_bitsLeft = 0;
    uint8_t m_current = 0;
};

// Finds the first frame sync (0xFF, then a byte whose top three bits are set) and reads the
// header there. Invalid when no sync is found, fewer than 4 bytes remain from it, or the header
// there is not well-formed (the search does not go on past it). Never throws.
audioFrameInfo parseMPEGAudioHeader(const uint8_t* data, uint32_t length) noexcept;

// The header in the 4 bytes at data, without a search. Never throws.
audioFrameInfo parseMPEGAudioHeaderAt(const uint8_t* data) noexcept;
