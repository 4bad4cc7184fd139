#pragma once
// The source relay: pulls a remote stream over HTTP and feeds it to the
// decode thread as a live source. Calendar relay events add and remove URLs
// with priorities; the relay thread always serves the first URL of its list
// (the highest priority, the earliest of equal ones). It connects, asks for
// in-band titles, follows redirects, picks the protocol object by the reply's
// content type and streams until the connection fails, a stop is asked for
// or the list's first entry changes; then it gives the air back, pauses one
// second and starts over. A server that goes silent for 15 seconds, or whose
// MPEG frames carry less than half of real time, is dropped the same way, so
// that the playlist resumes.
//
// Locks: the decoder lock before the list lock; neither is held while the
// relay thread calls the source-and-endpoint manager, which asks isActive
// inside its own lock.

#include <chrono>
#include <memory>
#include <string>

#include "audio/sourceSelector.h"
#include "programming/relayTargets.h"
#include "support/sync.h"

class relayOutput;

class sourceRelay final : public liveInput, public relayTargets {
public:
    sourceRelay();
    ~sourceRelay() override;
    sourceRelay(const sourceRelay&) = delete;
    sourceRelay& operator=(const sourceRelay&) = delete;

    // Main thread: once at start-up, and at shutdown when isCreated. start
    // feeds g_relayAudioFifo and the source-and-endpoint manager; the other
    // form feeds output (not owned; it must outlive stop). stop joins the
    // relay thread.
    void start();
    void start(relayOutput& output);
    void stop();
    bool isCreated() const noexcept;

    // Calendar relay events (main thread). Before start, or after stop,
    // nothing is queued.
    void addRelayEvent(const std::string& url, int priority) override;
    void removeRelayEvent(const std::string& url, int priority) override;

    // A relayed stream is connected and handed to the decoder. Any thread.
    bool isActive();
    // Main thread, at start-up: when a URL is queued, waits until the relay
    // streams or its first try has ended, at most limit (a stop, the stop
    // flag or quit, when given and set, end it too). True when it streams.
    bool waitForFirstStream(std::chrono::milliseconds limit, event* quit = nullptr);
    // The active (or last active) stream's subtype, bit rate and URL text;
    // true while one is active.
    bool getStatus(std::string& type, int& bitrate, std::string& url);
    // Decode thread, around each look at the relay.
    void setDecoderBusy();
    void setDecoderReady();

    // The selector's and the decode thread's live input.
    bool onAir(std::string&) override { return isActive(); }
    bool stream(std::string& name, std::string& type) override;
    void beginDecoding() override { setDecoderBusy(); }
    void endDecoding() noexcept override;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// The one relay facade, a static object that the main body starts and stops.
extern sourceRelay g_sourceRelay;
