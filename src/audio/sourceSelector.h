#pragma once
// Which source owns the output. One selector combines the sound card's flag,
// the DJ manager and the source relay; the decode thread and the output's
// title distribution ask the same one. The sound card overrides a DJ, a DJ a
// relay, and a relay the playlist; while the program stops no source owns it.

#include <atomic>
#include <string>

#include "audio/activeSource.h"

// A live input as the selector and the decode thread see it: the DJ manager
// or the source relay. Implementations take only their own lock in each call
// and never call back into the selector's users.
class liveInput {
public:
    virtual ~liveInput() = default;

    // Whether the input is on the air; name is the DJ's login (empty for a
    // relay). Any thread.
    virtual bool onAir(std::string& name) = 0;
    // The decode thread's view: on the air, with the login and the stream's
    // content subtype (empty when it has none yet). Decode thread.
    virtual bool stream(std::string& name, std::string& type) = 0;
    // Bracket every decode step of this input, also when nothing is on the
    // air: no waiting DJ takes the air during a step; the relay knows whether
    // its decoder is busy. Decode thread; neither blocks.
    virtual void beginDecoding() = 0;
    virtual void endDecoding() noexcept = 0;
    // A session that left the air by its own normal end (a DJ who ended the
    // stream, not one kicked, banned, at the end of its event or taken over
    // by another) since the last look: what it sent may still play out.
    // Taken once, with the login and the stream's type; a later session
    // takes its place. Decode thread, inside the decoding bracket.
    virtual bool takeFinishedSession(std::string& name, std::string& type) {
        (void)name;
        (void)type;
        return false;
    }
    // Whether takeFinishedSession has one: a session that came and went while
    // the playlist or a relay played still gets its turn. Decode thread.
    virtual bool finishedSessionWaiting() { return false; }
};

class sourceSelector final {
public:
    // captureActive: true while the sound card is on the air. dj and relay may
    // be null (that input is never on the air). None is owned; all outlive it.
    sourceSelector(const std::atomic<bool>& captureActive, liveInput* dj, liveInput* relay) noexcept
        : m_captureActive(captureActive), m_dj(dj), m_relay(relay)
    {
    }

    // Kind none while the stop flag is set, then capture, a DJ (by login),
    // the relay, the playlist. Any thread; asked afresh for every decision.
    activeSource current() const;

    liveInput* dj() const noexcept { return m_dj; }
    liveInput* relay() const noexcept { return m_relay; }

private:
    const std::atomic<bool>& m_captureActive;
    liveInput* const m_dj;
    liveInput* const m_relay;
};
