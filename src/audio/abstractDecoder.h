#pragma once
// The one interface through which every audio source reaches the audio road. A caller
// picks a decoder by type word (decoderFactory), hands it an open file and a
// pcmCallback, and calls decodeStep until it returns false; each step delivers at most
// one block of 16-bit signed, interleaved, little-endian PCM at the source's own rate
// and channel count. Live sources (DJ, relay, capture) skip open and drive the feed
// steps instead, which send their PCM through the source's gain chain themselves.
//
// A decoder is driven by one thread at a time (the decode thread, the replay-gain
// calculator's or the special-file converter's); that thread calls every method below.
// A failure is a std::runtime_error with the decoder's own text; a failed decoder is
// destroyed by its owner and never retried.

#include <cstdint>
#include <cstdio>

class metadata;
namespace uniString {
class utf8;
}

// Receives one block: rate and channel count as the stream says at that moment, and
// byteCount bytes of samples (a multiple of 2 x channels, may be 0). Called on the
// thread that called the decode step and only during that call; the block belongs to
// the decoder. The result is not used.
typedef int (*pcmCallback)(uint32_t sampleRate, uint32_t channels, const int16_t* data,
                           uint32_t byteCount);

struct decoderOpenResult {
    int64_t length = 0;   // the decoder's own measure of the file; informational
    double seconds = 0.0;  // play time; 0 when it cannot be worked out
};

class abstractDecoder {
public:
    // Releases everything the decoder holds (for a decoder that owns its file, the file).
    virtual ~abstractDecoder() = default;

    // Stores the callback, then readHeader(name, file, tags, ...) with length and seconds
    // preset to 0. Blocks on file reads only. file and tags stay the caller's (unless
    // ownsFile). Called once per decoder.
    virtual decoderOpenResult open(FILE* file, const uniString::utf8& name, metadata& tags,
                                   pcmCallback callback) = 0;
    // Decodes the next piece and calls the callback zero or one time; false at the end
    // (the last call may still deliver a block). Blocks on file reads only.
    virtual bool decodeStep() = 0;

    // Feed steps, called repeatedly while that source owns the output; each waits 10 ms
    // when its ring holds no input. The finalize steps drain what is left, true while
    // they delivered PCM. A decoder that cannot serve a source throws its
    // "... cannot be used for a ... source" text from both. The rings belong to the
    // program; the PCM goes through the source's gain chain, not the callback.
    virtual int djDecodeStep() = 0;
    virtual bool djFinalizeStep() = 0;
    virtual int relayDecodeStep() = 0;
    virtual bool relayFinalizeStep() = 0;
    virtual int captureDecodeStep() = 0;
    virtual bool captureFinalizeStep() = 0;

    // False: the caller closes the FILE when done with the decoder. True: the decoder
    // closes it no later than its destruction, and the caller must not touch it after
    // passing it to open or readHeader.
    virtual bool ownsFile() const { return false; }

    // Reads what decoding needs from the start of the file, fills tags (clearing them
    // when the file has none), sets length and seconds (seconds left alone, with a
    // warning logged, when the play time cannot be worked out) and leaves the file
    // positioned for decoding. Also called on its own to read tags and length. Blocks
    // on file reads only; file and tags stay the caller's (unless ownsFile).
    virtual void readHeader(const uniString::utf8& name, FILE* file, metadata& tags,
                            int64_t& length, double& seconds) = 0;
};
