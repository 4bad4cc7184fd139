#pragma once
// The one point where decoded PCM reaches the encoders. Every encoder
// registers with its own sample rate and channel count and gets a private
// reader; each block handed to setDecodedData feeds the VU levels and is then,
// for every reader, resampled to that encoder's format, cross-faded when
// cross-fading is on, and put into the reader, replacing what it held. The
// decode thread waits (waitDrained) until every reader is empty before it
// decodes the next block.
//
// Real-time pacing lives here too, not in the servers' reading: the encoders
// never wait for their output rings (a server that falls behind loses its
// oldest bytes), so with pacing on waitDrained also holds the road to the
// clock, at most kLeadMs ahead of real time by the audio that reached the
// encoders (after the cross-fader). The cross-faders' delay lines refill after
// a fade only while the source has more audio waiting (setSourceAhead): a live
// source at real time is not held back to refill them, which would leave the
// air without audio for the fade's length; with nothing held, the fade at its
// end is short or none. A healthy endpoint's ring therefore stays near empty, and a ring
// that grows means a server that reads too slowly. The road never tries to
// catch up more than kBehindMs it fell behind (a live source that paused).
// Once ahead by more than kLeadMs the road rests until it is kBurstMs less
// ahead, then runs that far as fast as the encoders take it (a playlist's
// steps come in blocks of kBurstMs, so that is a block or two), and the
// threads sleep once a burst rather than once a step.
//
// Threads: the decode thread (or whichever thread runs a decoder step, under
// the gain chains' lock) delivers; each encoder thread polls its own reader
// with encoderDataAvailable / encoderDataPtr / encoderDataConsumed, and sleeps
// on the signal it hands to notifyOnData, which each delivery notifies. One lock
// serialises them and is held for a whole delivery pass, so an encoder never
// sees a half-written reader. The encoder functions never block.

#include <cstddef>
#include <cstdint>
#include <memory>

class encoderBase;
class wakeSignal;

class decodedDataBuffer {
public:
    static constexpr std::size_t resampleScratchBytes = 6291456; // 6 MiB
    static constexpr std::size_t crossfadeScratchBytes = 1048576; // 1 MiB
    static constexpr std::size_t readerBytes = 12582912;          // 12 MiB per encoder
    static constexpr int kLeadMs = 1000;
    static constexpr int kBehindMs = 1000;
    static constexpr int kBurstMs = 200;
    static constexpr int kFillBelowMs = kLeadMs - kBurstMs;  // the lead a playlist never goes below

    decodedDataBuffer();
    // Every encoder has unregistered by then; readers still present are freed.
    ~decodedDataBuffer();
    decodedDataBuffer(const decodedDataBuffer&) = delete;
    decodedDataBuffer& operator=(const decodedDataBuffer&) = delete;

    // Called from the encoder's constructor. Throws std::logic_error
    // "registerEncoder Attempt to register null encoder" or "registerEncoder
    // Encoder is already registered", and std::runtime_error "configure ..."
    // for a format the resampler refuses (rate not above 0, channels not 1 or
    // 2). The reader's cross-fader takes the option xfade as it is now.
    void registerEncoder(encoderBase* encoder, int sampleRate, int channels);
    // Called from the encoder's destructor. Throws std::logic_error
    // "unregisterEncoder Attempt to unregister null encoder" or
    // "unregisterEncoder Encoder is not registered".
    void unregisterEncoder(encoderBase* encoder);

    // Encoder thread side. An unknown encoder throws std::logic_error
    // "<function> could not find encoder".
    // Bytes of the current block the encoder has not taken yet.
    std::uint32_t encoderDataAvailable(encoderBase* encoder);
    // The first of those bytes: 16-bit interleaved samples at the encoder's
    // own rate and channel count. Valid until the next encoderDataConsumed
    // or delivery; only this encoder's thread reads through it.
    const std::int16_t* encoderDataPtr(encoderBase* encoder);
    // Declares count bytes taken (whole samples). More than available throws
    // std::logic_error "encoderDataConsumed attempt to consume more data than
    // exists [count unread]" and changes nothing.
    void encoderDataConsumed(encoderBase* encoder, std::uint32_t count);
    // Each delivery that gives the encoder bytes notifies signal from now on (null: none
    // again). The encoder's thread sets it before its first wait and clears it before it ends.
    void notifyOnData(encoderBase* encoder, wakeSignal* signal);
    // The encoder's thread has ended. Unless the program is stopping, its
    // reader is marked dead, an error is logged and it no longer receives
    // blocks nor holds up waitDrained: one failed encoder must not silence
    // every other endpoint. Called at the end of an encoder thread's body.
    void encoderThreadEnded(encoderBase* encoder);

    // Decode side. Delivers one block (16-bit interleaved; a trailing partial
    // frame is dropped), applying and consuming g_timeShift. Rate must be
    // above 0 and channels 1 or 2, else std::runtime_error "setDecodedData
    // unsupported format". A non-zero shift delivers in chunks of at most one
    // second with waitDrained between them.
    void setDecodedData(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                        std::uint32_t byteCount);
    // Starts a fade in every reader when cross-fading is on.
    void startCrossfade();
    // True when every live reader is empty (also with no readers).
    bool allDrained();
    // Sleeps until allDrained holds (each reader that empties or leaves wakes it) and, with
    // pacing on, until the audio delivered is at most kLeadMs ahead of the clock (once beyond
    // it, until kBurstMs less); returns early once the stop flag is set.
    void waitDrained();

    // Set by the main body before the decode thread starts; off for tests
    // that drive the buffer by hand.
    void setRealTimePacing(bool enabled) noexcept;
    // Whether the source now delivering has more audio waiting than it delivers (a file, a
    // live source that sent ahead; true until told otherwise): only then may the delay lines
    // refill after a fade, and, with pacing on, only as far as the road keeps kFillBelowMs of
    // lead. Decode thread, before the blocks it concerns.
    void setSourceAhead(bool ahead) noexcept;
    // The seconds by which the cross-faders delay the audio of the last block delivered (a
    // title that goes with that audio is heard so much later): the configured fade while the
    // delay lines are full, less after a fade into a live source that had nothing ahead.
    // Negative before the first block (the lines will fill to the configured fade first) and
    // with cross-fading off. Any thread.
    double crossfadeDelaySeconds() const noexcept;
    bool realTimePacing() const noexcept;
    // Seconds of audio delivered to the encoders since pacing began.
    double pacedSeconds();
    // With pacing on: the audio delivered so far runs less than kFillBelowMs ahead of the
    // clock (or none was delivered yet), so a source with nothing to give must give silence
    // now. The senders may run as far ahead as the road, so a road that let its lead run out
    // would show the servers a dip of that much. Always false with pacing off.
    bool clockWantsBlock();

    // Set once by the main body, before any encoder registers and before the
    // decode thread starts, to whether the option xfade is not 0.
    bool crossfadeEnabled() const noexcept;
    void setCrossfadeEnabled(bool enabled) noexcept;

private:
    struct impl;
    void deliver(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data, std::size_t byteCount);
    void paceToClock();
    std::unique_ptr<impl> m_impl;
};

// The one instance, created and deleted by the main body.
extern decodedDataBuffer* g_decodedDataBuffer;
