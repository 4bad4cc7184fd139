#pragma once
// The source relay: fetches a remote stream that a calendar relay event names
// and feeds it to the decode thread. Until relays are built, no relayed
// stream ever becomes active, so the relay never owns the output; start and
// stop only mark the relay as created, as the main body expects of it.

#include <atomic>
#include <string>

#include "audio/sourceSelector.h"

class sourceRelay final : public liveInput {
public:
    sourceRelay() = default;
    sourceRelay(const sourceRelay&) = delete;
    sourceRelay& operator=(const sourceRelay&) = delete;

    // A relayed stream is playing. Any thread; the source-and-endpoint manager
    // asks it while holding its own lock, so it never calls back into it.
    bool isActive() const noexcept;

    // Main thread: once at start-up, and at shutdown when isCreated.
    void start();
    void stop();
    bool isCreated() const noexcept;

    // The active stream's type, bit rate and URL; false when none is active
    // (the outputs are then left as they are). Decode thread.
    bool getStatus(std::string& type, int& bitrate, std::string& url);
    // Decode thread, around each look at the relay: a newly connected stream
    // is declared active only while the decoder is ready.
    void setDecoderBusy() noexcept;
    void setDecoderReady() noexcept;

    // The same as the selector's and the decode thread's live input (a relay
    // has no name): isActive, getStatus's type, and the busy/ready bracket.
    bool onAir(std::string&) override { return isActive(); }
    bool stream(std::string& name, std::string& type) override;
    void beginDecoding() override { setDecoderBusy(); }
    void endDecoding() noexcept override { setDecoderReady(); }

private:
    std::atomic<bool> m_created{false};
    std::atomic<bool> m_decoderReady{true};
};

// The one relay facade, a static object that the main body starts and stops.
extern sourceRelay g_sourceRelay;
