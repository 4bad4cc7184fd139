#pragma once
// The one registry of broadcasters: which of them are stalled (cannot reach
// their server) and whether the content now playing is live. From that it
// decides whether a stalled broadcaster may throw away the audio piling up in
// its encoder's output ring: live content (DJ, sound card, relay) always;
// playlist content only while at least one broadcaster still streams. When
// every server is gone the rings fill, the encoders stop taking PCM and the
// playlist waits for its listeners.
//
// Every operation takes the manager's lock for its whole run and calls
// nothing but the logger. Misuse (an unknown or twice-registered
// broadcaster, clearWhileWaiting outside a stall) throws std::logic_error.

#include <map>

#include "support/sync.h"

class baseBroadcaster;

class broadcastStallManager {
public:
    broadcastStallManager() = default;
    // Touches no broadcaster; every one must have unregistered before.
    ~broadcastStallManager() = default;
    broadcastStallManager(const broadcastStallManager&) = delete;
    broadcastStallManager& operator=(const broadcastStallManager&) = delete;

    // Main thread, from the broadcaster's constructor and destructor.
    void registerBroadcaster(baseBroadcaster* b);
    void unregisterBroadcaster(baseBroadcaster* b);
    // The broadcaster's own thread, on entering and leaving its stalled wait.
    void setStall(baseBroadcaster* b, bool stalled);
    // The broadcaster's own thread, once a second while stalled: may it empty
    // its ring now?
    bool clearWhileWaiting(baseBroadcaster* b);
    // Decode thread: true whenever a DJ, the sound card or a relay takes the
    // output, false whenever the playlist does. A change is logged.
    void setTimedContent(bool timed);

    // For the admin status and tests.
    bool timedContent();
    int registeredCount();
    int stalledCount();

private:
    WEX_namespace::mutex m_lock;
    std::map<baseBroadcaster*, bool> m_broadcasters;  // the bool: stalled
    bool m_timedContent = false;
    int m_registeredCount = 0;
    int m_stalledCount = 0;
};

// Created by the main body before the source-and-endpoint manager starts,
// deleted after it has stopped; null outside a run.
extern broadcastStallManager* g_broadcastStallManager;
