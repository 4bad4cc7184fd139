#pragma once
// The one interface through which every audio source reaches the audio road. A caller
// picks a decoder by type word (decoderFactory) and then either
// - decodes a file: open hands it the file and a pcmSink, then decodeStep until false;
// - reads a file's header only: readHeader, then destroys it;
// - decodes a live source (DJ, relay, sound card): feedStep while the source owns the
//   output. When a DJ ends its stream by itself the decode thread plays out what the ring
//   and the decoder still hold (finalizeStep gives that rest), up to a bound; any other end
//   of a session drops it with the decoder.
// Each step delivers at most one block of 16-bit signed, interleaved, little-endian PCM
// at the source's own rate and channel count; no decoder resamples.
//
// A decoder is driven by one thread at a time (the decode thread, the replay-gain
// calculator's or the special-file converter's); that thread calls every method below,
// and the sink is called on it, never on a decoder's own thread. A failure is a
// std::runtime_error with the decoder's own text; a failed decoder is destroyed by its
// owner and never retried.

#include <cstdint>
#include <cstdio>
#include <memory>

class circularBuffer;
class metadata;
struct fileCloser;
// The one owner of an open FILE (support/fileUtils.h).
typedef std::unique_ptr<std::FILE, fileCloser> filePtr;
namespace uniString {
class utf8;
}

// Receives the decoded PCM. Implemented by whoever consumes it (a gain chain, an
// analysis); it keeps whatever context it needs, counts included.
class pcmSink {
public:
    // One block: rate and channel count as the stream says at that moment, byteCount
    // bytes of samples (a multiple of 2 x channels, may be 0). Called on the thread that
    // called the step and only during that call; the block stays the decoder's.
    virtual void putPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount) = 0;

protected:
    ~pcmSink() = default;
};

// The live sources; a decoder serves only some of them.
enum class liveSourceKind { dj, relay, capture };

// One live source's input as a feed step sees it. Nothing here is owned by the decoder:
// the ring is filled by the source's own thread (it carries its own lock) and the sink
// is the source's gain chain.
struct liveFeed {
    liveSourceKind source;
    circularBuffer& input;
    pcmSink& sink;
};

struct decoderOpenResult {
    int64_t length = 0;    // the decoder's own measure of the file; informational
    double seconds = 0.0;  // play time; 0 when it cannot be worked out
};

class abstractDecoder {
public:
    // Releases everything the decoder holds, the file it was given included.
    virtual ~abstractDecoder() = default;

    // Takes the file over (the decoder closes it, at the latest when destroyed), reads
    // the header as readHeader does and keeps the sink for decodeStep; tags stay the
    // caller's and the sink must outlive the decoder's steps. Blocks on file reads only.
    // Called once per decoder.
    virtual decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags,
                                   pcmSink& sink) = 0;
    // Takes the file over and reads what decoding needs from its start: fills tags
    // (clearing them when the file has none) and reports length and seconds (seconds 0,
    // with a warning logged, when the play time cannot be worked out). Blocks on file
    // reads only. For callers that want the tags and the length alone.
    virtual decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) = 0;
    // After open: decodes the next piece and gives the sink zero or one block; false at
    // the end (the last call may still deliver a block). Blocks on file reads only.
    virtual bool decodeStep() = 0;

    // A live source, without open: takes what the ring holds (up to one block's worth),
    // decodes it and gives the sink zero or one block; waits 10 ms when the ring holds
    // no input, so the caller's loop never spins. Returns the PCM bytes delivered.
    // Called repeatedly while the source owns the output.
    virtual uint32_t feedStep(const liveFeed& feed) = 0;
    // After the source lost the output: gives the sink one more block of what the
    // decoder still holds; false when there was nothing left. Does not block.
    // Both throw the decoder's "... cannot be used for a ... source" text for a source
    // it cannot serve.
    virtual bool finalizeStep(const liveFeed& feed) = 0;
};
