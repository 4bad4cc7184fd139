#pragma once
// The source relay: fetches a remote stream that a calendar relay event names
// and feeds it to the decode thread. Until relays are built, no relayed
// stream ever becomes active, so the relay never owns the output.

class sourceRelay {
public:
    sourceRelay() = default;
    sourceRelay(const sourceRelay&) = delete;
    sourceRelay& operator=(const sourceRelay&) = delete;

    // A relayed stream is playing. Any thread; the source-and-endpoint manager
    // asks it while holding its own lock, so it never calls back into it.
    bool isActive() const noexcept;
};

// The one relay facade, a static object that the main body starts and stops.
extern sourceRelay g_sourceRelay;
