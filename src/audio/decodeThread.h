#pragma once
// The decode thread: the one producer of PCM. In passes, as long as the
// program runs, it asks which source owns the output (sound card, DJ, relay,
// playlist), decodes the next piece of it through that source's gain chain
// into the distribution buffer and waits until every encoder has taken the
// piece, so decoding keeps the pace of the slowest encoder. A live source
// pre-empts the playlist; the interrupted track stays open and resumes with a
// cross-fade where it stopped.
//
// Run as Tthread<decode>, built and started by the main body after the
// replay-gain calculator; it ends by itself once the stop flag is set.

#include <cstdint>
#include <cstdio>
#include <memory>

#include "audio/decoderFactory.h"
#include "support/uniString.h"

class abstractDecoder;

class decode {
public:
    decode();
    // Closes the playlist file, then deletes the playlist, DJ, capture and
    // relay decoders.
    virtual ~decode();
    decode(const decode&) = delete;
    decode& operator=(const decode&) = delete;

    // The thread body: waits for the replay-gain head start (in short steps,
    // so a stop during start-up ends it), then runs passes until the stop flag.
    int operator()();

    // Consecutive failed playlist tracks after which the program stops.
    static constexpr int kMaxConsecutiveFailures = 100;

private:
    void diskDecode();
    void djDecode();
    void captureDecode();
    void relayDecode();
    void openNextFile();
    void playTrack(bool resuming);
    void endTrack();
    // Counts one failed playlist track; the hundredth in a row throws.
    void countFailure();
    void closePlaylistFile() noexcept;

    double m_previousDuration = 0.0;  // seconds of the file opened before the current one
    decoderFactory m_factory;
    std::unique_ptr<abstractDecoder> m_playlistDecoder;  // kept while the playlist is pre-empted
    std::unique_ptr<abstractDecoder> m_djDecoder;        // only inside djDecode
    std::unique_ptr<abstractDecoder> m_captureDecoder;   // only inside captureDecode
    std::unique_ptr<abstractDecoder> m_relayDecoder;     // only inside relayDecode
    FILE* m_playlistFile = nullptr;
    uniString::utf8 m_fileName;
    bool m_decoderOwnsFile = false;
    // Failed tracks in a row: files that did not open, had no decoder, or
    // opened but gave no audio. A track that delivers audio clears it.
    int m_consecutiveFailures = 0;
    std::uint64_t m_trackBytes = 0;  // PCM bytes the current track has delivered
};

// The pcmCallback of every playlist decoder: the playlist gain chain into the
// distribution buffer. Decode thread only.
int playlistPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount);

// Up to seconds one-second sleeps, returning as soon as the stop flag is set;
// at once for 0 or fewer.
void interruptibleSleep(int seconds);

// The text after the last "/"; the whole text when there is none.
uniString::utf8 stripPath(const uniString::utf8& path);
// The text after the last byte that is one of separators; the whole text when
// none occurs.
uniString::utf8 afterLastOf(const uniString::utf8& text, const uniString::utf8& separators);
