#pragma once
// The decoder of MPEG audio: MP3 files of the playlist, the replay-gain calculator and the
// special-file converter, and the compressed streams of live DJs (g_djAudioFifo) and relays
// (g_relayAudioFifo). The factory makes it for "mp3" and "mpeg". Every block leaves at the
// stream's own rate and channel count, at most 131,072 bytes per step.
//
// File use: open (or readHeader alone), then decodeStep until false. A file that ends without
// a single decodable frame, or whose damage is too long to resynchronise over, fails with
// "Error calling mp3decDecode()". Live use: the DJ or relay step while the source owns the
// output, then the matching finalize step until false; their PCM goes through the DJ or relay
// chain of g_dspChains. One thread drives a decoder.

#include "audio/abstractDecoder.h"

#include <memory>

class decmp3 final : public abstractDecoder {
public:
    // Throws std::runtime_error "Error opening mp3 decoder instance".
    decmp3();
    ~decmp3() override;  // the file stays the caller's
    decmp3(const decmp3&) = delete;
    decmp3& operator=(const decmp3&) = delete;

    decoderOpenResult open(FILE* file, const uniString::utf8& name, metadata& tags,
                           pcmCallback callback) override;
    bool decodeStep() override;

    int djDecodeStep() override;
    bool djFinalizeStep() override;
    int relayDecodeStep() override;
    bool relayFinalizeStep() override;
    // Both throw std::runtime_error "mp3 decoder cannot be used for a capture source".
    int captureDecodeStep() override;
    bool captureFinalizeStep() override;

    bool ownsFile() const override { return false; }

    // Tags through the ID3 reader (cleared when there are none); length is the file size less
    // the tags; seconds comes from the bit rate of the first frame header.
    void readHeader(const uniString::utf8& name, FILE* file, metadata& tags, int64_t& length,
                    double& seconds) override;

    // The feed steps' PCM callbacks: the DJ and the relay chain of g_dspChains.
    static int djPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount);
    static int relayPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
