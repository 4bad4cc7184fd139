#pragma once
// The pace of a sender: it lets out the encoder's bytes as fast as the audio
// they carry plays, counted from the frames themselves (MPEG audio frame
// headers, AAC ADTS headers), not from the configured bit rate. An encoder
// that gives more or fewer bytes than its setting therefore never builds a
// backlog in its ring, and the server gets the audio in real time whatever
// the encoder does. Bytes that are no frame (a stream joined mid-frame)
// count at the configured rate until the next frame header.
//
// One sender thread owns each object; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/mpegFrameClock.h"

class framePacer {
public:
    explicit framePacer(int bitRate) noexcept;

    // The pacing starts again at nowMs (a new connection, a ring emptied at
    // a login): nothing is due before it.
    void restart(std::int64_t nowMs) noexcept;
    // The ring was emptied: the next bytes may start mid-frame.
    void resync() noexcept { m_clock.restart(); }
    // The bytes just loaded for sending, in stream order.
    void carried(const std::uint8_t* data, std::size_t n) noexcept;

    // The bytes that may be loaded at nowMs: the playing time due since the
    // restart less that of the frames loaded since, in bytes at the stream's
    // own rate; 0 while that is less than a third of a second, so that
    // slices stay large. A clock before the restart counts as the restart.
    std::uint64_t credit(std::int64_t nowMs) const noexcept;
    // Milliseconds from nowMs until credit gives bytes (0 when it gives some
    // now), at most maxMs.
    std::int64_t waitMs(std::int64_t nowMs, std::int64_t maxMs) const noexcept;
    // The bytes the time since the restart is worth at the stream's rate.
    std::uint64_t dueBytes(std::int64_t nowMs) const noexcept;
    // Bytes per second the frames carried so far show; the configured rate
    // until a second of audio has passed.
    double bytesPerSecond() const noexcept;
    std::int64_t startMs() const noexcept { return m_startMs; }

    // True once per object, at the end of a minute of the clock (counted
    // from the restart) in which the play time carried was more than 5 %
    // off the time that passed: the stream ran slow or fast. playedSeconds
    // and clockSeconds then tell that minute. The encoder's bytes play no
    // part: AAC frames shrink in silence and still carry their time.
    bool offPace(std::int64_t nowMs, double& playedSeconds, double& clockSeconds) noexcept;

private:
    double msAhead(std::int64_t nowMs) const noexcept;
    // The time of the frames and loose bytes carried since construction.
    double playedMs() const noexcept;
    std::uint64_t accountedBytes() const noexcept { return m_clock.frameBytes() + m_clock.looseBytes(); }

    const int m_bitRate;
    const double m_msPerLooseByte;   // at the configured rate
    mpegFrameClock m_clock;
    std::int64_t m_startMs = 0;
    double m_playedAtStart = 0.0;    // the frames' time at the restart
    std::int64_t m_windowStartMs = 0;  // the off-pace minute: its start on the clock
    double m_windowPlayedMs = 0.0;     // and the frames' time then
    bool m_warned = false;
};

// The warning's text: "the stream carried P s of audio in C s".
std::string offPaceText(double playedSeconds, double clockSeconds);
