#pragma once
// The decoder of RIFF WAVE files holding 16-bit integer PCM in 1 or 2 channels, and the way in
// of the sound card's PCM: its capture step takes raw PCM from g_captureAudioFifo and sends it
// through the capture chain of g_dspChains at the options capturesamplerate and
// capturechannels. The factory makes it for "wav". No tags; samples pass as they are, in
// blocks of whole frames of at most 4,096 bytes. One thread drives a decoder.

#include "audio/abstractDecoder.h"

#include <memory>

class decwav final : public abstractDecoder {
public:
    decwav();
    ~decwav() override;  // the file stays the caller's
    decwav(const decwav&) = delete;
    decwav& operator=(const decwav&) = delete;

    decoderOpenResult open(FILE* file, const uniString::utf8& name, metadata& tags,
                           pcmCallback callback) override;
    // Delivers the next block (also an empty one, at the end); false once a read gave nothing.
    bool decodeStep() override;

    // The DJ steps throw "WAV decoder cannot be used for a DJ source", the relay steps
    // "WAV decoder cannot be used for a Vantor source".
    int djDecodeStep() override;
    bool djFinalizeStep() override;
    int relayDecodeStep() override;
    bool relayFinalizeStep() override;
    // Waits 10 ms when the ring holds no whole frame; hands on an empty block then too.
    int captureDecodeStep() override;
    bool captureFinalizeStep() override { return false; }  // nothing is held back

    bool ownsFile() const override { return false; }

    // Throws the "BAD WAV ..." texts for a file it refuses (no RIFF/WAVE, a missing chunk, not
    // 16-bit integer PCM, not 1 or 2 channels). length is the data chunk's size; seconds that
    // divided by the bytes per second. Clears tags.
    void readHeader(const uniString::utf8& name, FILE* file, metadata& tags, int64_t& length,
                    double& seconds) override;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
