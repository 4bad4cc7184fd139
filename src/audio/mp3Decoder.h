#pragma once
// The decoder of MPEG audio: MP3 files of the playlist, the replay-gain calculator and the
// special-file converter, and the compressed streams of live DJs and relays. The factory
// makes it for "mp3" and "mpeg". Every block leaves at the stream's own rate and channel
// count, at most 131,072 bytes per step.
//
// File use: open (or readHeader alone), then decodeStep until false. A file that ends without
// a single decodable frame, or whose damage is too long to resynchronise over, fails with
// "Error calling mp3decDecode()". Live use: the DJ or relay feed step while the source owns
// the output, then the finalize step until false; their PCM goes to the feed's sink (the
// source's gain chain). Of a live stream only MPEG audio frames found by the usual resync
// (mpegFrameSync) are decoded: anything else under an MPEG label is silence, named in one
// warning per decoder. One thread drives a decoder.

#include "audio/abstractDecoder.h"

#include <memory>

class decmp3 final : public abstractDecoder {
public:
    // Throws std::runtime_error "Error opening mp3 decoder instance".
    decmp3();
    ~decmp3() override;
    decmp3(const decmp3&) = delete;
    decmp3& operator=(const decmp3&) = delete;

    decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink) override;
    // Tags through the ID3 reader (cleared when there are none); length is the file size less
    // the tags; seconds comes from the bit rate of the first frame header.
    decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override;
    bool decodeStep() override;

    // The DJ and the relay feed; the capture feed throws "mp3 decoder cannot be used for a
    // capture source".
    uint32_t feedStep(const liveFeed& feed) override;
    bool finalizeStep(const liveFeed& feed) override;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
