#pragma once
// Delay line of up to the cross-fade length for one encoder's PCM (already
// at the encoder's rate and channel count). In normal play the output is the
// input delayed by the cross-fade length, so the last seconds of audio are
// always held; start() mixes that held tail into the head of what follows,
// the old audio fading out linearly while the new fades in. After a fade the
// line refills only as far as the caller's hold limit lets it.
//
// Used by one thread at a time (under the distribution buffer's lock).

#include <cstddef>
#include <cstdint>

#include "audio/byteFifo.h"

class crossfader {
public:
    // Longer fades are cut to this (a day): the length in bytes must stay
    // computable and the FIFO allocatable.
    static constexpr unsigned maxSeconds = 86400;

    crossfader(unsigned seconds, unsigned rate, unsigned channels);
    ~crossfader();
    crossfader(const crossfader&) = delete;
    crossfader& operator=(const crossfader&) = delete;

    // Starts a fade over everything the delay line holds now.
    void start() noexcept;

    // Runs inBytes (whole samples) through the delay line or the running fade
    // into out; returns the bytes written. The output never exceeds the input,
    // so input of at most outSpace bytes is never cut short. holdLimit: the
    // most the delay line may hold after this call (whole frames); below its
    // length the line grows only that far and passes the rest on at the delay
    // it has, so that a live source that gives nothing ahead of real time is
    // not held back to refill it after a fade. It never gives out what it
    // holds to meet a lower limit.
    unsigned process(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outSpace,
                     std::uint64_t holdLimit = UINT64_MAX);

    unsigned seconds() const noexcept { return m_seconds; }
    std::uint64_t length() const noexcept { return m_length; }
    std::uint64_t fadeRemaining() const noexcept { return m_fadeRemaining; }
    std::size_t held() { return m_delay.count(); }
    std::uint64_t bytesIn() const noexcept { return m_bytesIn; }
    std::uint64_t bytesOut() const noexcept { return m_bytesOut; }

private:
    unsigned m_rate;
    unsigned m_channels;
    unsigned m_seconds;
    std::uint64_t m_length; // seconds x 2 x rate x channels: the delay in bytes
    byteFifo<nullLock> m_delay;
    std::uint64_t m_fadeRemaining = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
};
