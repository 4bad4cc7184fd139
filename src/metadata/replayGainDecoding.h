#pragma once
// How the replay-gain calculator decodes the files it measures. The decoders
// live in a layer above this one, so the main body hands the calculator an
// implementation (audio/replayGainDecoders.h) over the program's decoders.
//
// Everything here is called on the calculator's thread only.

#include <cstdint>
#include <memory>

#include "support/fileUtils.h"

class metadata;

// Receives the decoded PCM: 16-bit signed interleaved samples at the stream's
// rate; the block stays the decoder's. Called on the thread that called the step.
class replayGainPcm {
public:
    virtual void putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                        std::uint32_t byteCount) = 0;

protected:
    ~replayGainPcm() = default;
};

// One file's decoder. Destroying it releases the file and ends (joins)
// anything the decoder runs of its own, so the file is free afterwards.
class replayGainDecoder {
public:
    virtual ~replayGainDecoder() = default;
    // Takes the file over and reads its header and tags into tags.
    virtual void readHeader(filePtr file, const uniString::utf8& name, metadata& tags) = 0;
    // Takes the file over for decoding; the sink must outlive the steps.
    virtual void open(filePtr file, const uniString::utf8& name, metadata& tags, replayGainPcm& sink) = 0;
    // Gives the sink zero or one block; false at the end.
    virtual bool decodeStep() = 0;
};

class replayGainDecoding {
public:
    virtual ~replayGainDecoding() = default;
    // A decoder for the file extension (any case), or null when none serves it.
    virtual std::unique_ptr<replayGainDecoder> make(const uniString::utf8& extension) const = 0;
};
