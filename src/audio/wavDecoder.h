#pragma once
// The decoder of RIFF WAVE files holding 16-bit integer PCM in 1 or 2 channels, and the way in
// of the sound card's PCM: its capture feed takes raw PCM from the capture ring and hands it
// to the feed's sink at the options capturesamplerate and capturechannels. The factory makes
// it for "wav". No tags; samples pass as they are, in blocks of whole frames of at most 4,096
// bytes. One thread drives a decoder.

#include "audio/abstractDecoder.h"

#include <memory>

class decwav final : public abstractDecoder {
public:
    decwav();
    ~decwav() override;
    decwav(const decwav&) = delete;
    decwav& operator=(const decwav&) = delete;

    decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink) override;
    // Throws the "BAD WAV ..." texts for a file it refuses (no RIFF/WAVE, a missing chunk, not
    // 16-bit integer PCM, not 1 or 2 channels). length is the data chunk's size; seconds that
    // divided by the bytes per second. Clears tags.
    decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override;
    // Delivers the next block (also an empty one, at the end); false once a read gave nothing.
    bool decodeStep() override;

    // The capture feed only: waits 10 ms when the ring holds no whole frame, and hands on an
    // empty block then too. The DJ feed throws "WAV decoder cannot be used for a DJ source",
    // the relay feed "WAV decoder cannot be used for a Vantor source".
    uint32_t feedStep(const liveFeed& feed) override;
    // Nothing is held back: false at once for the capture feed.
    bool finalizeStep(const liveFeed& feed) override;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
