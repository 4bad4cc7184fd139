#pragma once
// The decode thread: the one producer of PCM. In passes, as long as the
// program runs, it asks which source owns the output (sound card, DJ, relay,
// playlist), decodes the next piece of it through that source's gain chain
// into the distribution buffer and waits until every encoder has taken the
// piece, so decoding keeps the pace of the slowest encoder. A playlist track's
// steps are gathered into pieces of decodedDataBuffer::kBurstMs (pcmBatch);
// a live source's steps go out as they come. A live source
// pre-empts the playlist; the interrupted track stays open and resumes with a
// cross-fade where it stopped. A DJ that ends its stream by itself is heard to
// the end of what it sent (up to a few seconds) before the playlist resumes;
// a DJ told to stop, or pre-empted, is cut off at once.
//
// Run as Tthread<decode>, built and started by the main body after the
// replay-gain calculator; it ends by itself once the stop flag is set.

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/uniString.h"

class abstractDecoder;
class circularBuffer;
class decodedDataBuffer;
class decoderFactory;
class dspChains;
class sourceSelector;
class startGate;
class titleSink;
class trackSource;

// What the decode thread works with; none of it is owned, all of it outlives
// the thread.
struct decodeLinks {
    const decoderFactory& decoders;
    trackSource& tracks;       // the playlist's next files
    sourceSelector& sources;   // who owns the output
    titleSink& titles;         // where the titles go
    startGate& start;          // opened by the replay-gain calculator
    dspChains& chains;         // one chain per source, into the buffer below
    decodedDataBuffer& buffer;
    std::atomic<int>& nextTrack;  // non-zero: end the playing track (cleared here)
    circularBuffer& djInput;
    circularBuffer& relayInput;
    circularBuffer& captureInput;
};

class decode {
public:
    // failurePauseMs: how long a run of failed tracks pauses the playlist.
    explicit decode(const decodeLinks& links, std::int64_t failurePauseMs = kFailurePauseMs);
    // Deletes the playlist (with its file), DJ, capture and relay decoders.
    virtual ~decode();
    decode(const decode&) = delete;
    decode& operator=(const decode&) = delete;

    // The thread body: waits at the start gate (a stop ends the wait), then
    // runs passes until the stop flag.
    int operator()();

    // Consecutive failed playlist tracks after which the playlist pauses for
    // kFailurePauseMs and is reloaded; the station stays up.
    static constexpr int kMaxConsecutiveFailures = 100;
    static constexpr std::int64_t kFailurePauseMs = 30000;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// Sleeps up to seconds, returning as soon as the stop flag is set (which wakes it);
// at once for 0 or fewer.
void interruptibleSleep(int seconds);

// The text after the last "/"; the whole text when there is none.
uniString::utf8 stripPath(const uniString::utf8& path);
// The text after the last byte that is one of separators; the whole text when
// none occurs.
uniString::utf8 afterLastOf(const uniString::utf8& text, const uniString::utf8& separators);
