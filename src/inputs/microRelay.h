#pragma once
// The protocol object of one relay connection: it reads the response body
// from the socket, puts the audio into the relay ring and hands the titles
// on. Version 1 (plain audio with in-band titles) and version 2 (framed
// messages) each have one. Runs on the relay thread only.

#include <cstdint>
#include <string>

#include "audio/mpegFrameClock.h"
#include "support/logLimit.h"

class circularBuffer;
class trackInfo;

// What one step asks of the relay thread next.
struct relayAction {
    bool wantRead = false;   // wait until the socket is readable
    bool wantWrite = false;  // wait until it is writable
    bool error = true;       // the step failed; the connection is dropped
    std::string message = "Action not set";

    void setRead() {
        wantRead = true;
        wantWrite = false;
        error = false;
    }
    void setError(const std::string& text) {
        error = true;
        message = text;
    }
};

// Where a relay connection's output goes. The source relay implements it
// over the source-and-endpoint manager; tests hand in their own. Relay
// thread; each call takes only the receiver's own locks.
class relayOutput {
public:
    virtual ~relayOutput() = default;
    // The ring that the decode thread decodes; written and cleared here.
    virtual circularBuffer& audio() = 0;
    // A complete title of the relayed stream.
    virtual void putTitle(const trackInfo& info) = 0;
    // The connection ends: the relay's remembered title is withdrawn.
    virtual void forgetTitles() = 0;
    // The relay owns the output (else its audio is dropped without a word).
    virtual bool relayOnAir() = 0;
};

class microRelay {
public:
    // Clears the relay ring and withdraws the relay's title: what the
    // connection left behind must not play or show.
    virtual ~microRelay();
    // One step of the current state on the non-blocking socket; what the
    // step throws becomes the action's error, so this never throws.
    virtual relayAction timeSlice(int socket);

    // Audio bytes put into the ring so far.
    std::uint64_t audioBytes() const noexcept { return m_audioBytes; }
    // The play time of the MPEG frames among them.
    double audioSeconds() const noexcept { return m_clock.seconds(); }

protected:
    // version: 1 or 2, for the debug lines of creation and destruction.
    microRelay(relayOutput& output, int version);
    // The current state's handler; throws "Unknown state in timeSlice" for a
    // state it does not know.
    virtual void runState(int socket) = 0;
    // One recv of at most max bytes: the count, 0 when the socket would block.
    // Throws "Connection closed by peer" and "Socket error N".
    int receive(int socket, std::uint8_t* into, int max);
    // The bytes into the ring in one write; a full ring is cleared (with an
    // error line when the relay is on the air).
    void putAudio(const std::uint8_t* data, int length);
    // A title of the stream, timed behind the audio still waiting in the
    // ring: that plays first.
    void putTitle(trackInfo info);
    // The play time of the ring's unread bytes, at the rate of the frames
    // received so far; 0 before any frame.
    std::int64_t ringAheadMs();

    relayOutput& m_output;
    // What the upstream causes in the log, each at most once a second with
    // the count of the others: faults of what it sends, and its titles, so
    // that a stream of junk or of titles cannot fill the log.
    limitedLog m_faultLog;
    limitedLog m_titleLog;

private:
    const int m_version;
    std::uint64_t m_audioBytes = 0;
    mpegFrameClock m_clock;
};
