#pragma once
// The decoder of FLAC files: 16-bit, 1 or 2 channels, 8,000 to 96,000 Hz. The factory makes it
// for "flac". Tags come from the VORBIS_COMMENT and PICTURE blocks through the Vorbis-comment
// mapping. The library pushes its output through callbacks, so each decoder runs it on a
// thread of its own, which hands one decoded frame at a time to the caller's thread; the sink
// is still called on the caller's thread. The thread waits for the caller on a condition
// variable, and stopping the program or destroying the decoder wakes it; the destructor joins
// it. Files only: every live step throws "FLAC decoder cannot be used for a ... source".

#include "audio/abstractDecoder.h"

#include <memory>

class decflac final : public abstractDecoder {
public:
    // Throws "Error creating FLAC decoder" or
    // "Error calling FLAC__stream_deocder_set_netadata_respond_all()".
    decflac();
    ~decflac() override;
    decflac(const decflac&) = delete;
    decflac& operator=(const decflac&) = delete;

    decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink) override;
    // Starts the thread and waits until the metadata blocks are read, decoding has ended or
    // the program stops (tags cleared, nothing measured). Throws the first error recorded:
    // "Bad FLAC channel count (6)", "Bad FLAC sample rate (192000)",
    // "Bad FLAC bits per sample (24)", or the library's status or state name. length is the
    // total samples per channel.
    decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override;
    // Waits for the next frame and delivers it; false at the end or when the program stops;
    // throws the recorded error of a run that failed.
    bool decodeStep() override;

    uint32_t feedStep(const liveFeed& feed) override;
    bool finalizeStep(const liveFeed& feed) override;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
