#pragma once
// The unbounded first-in first-out queue of titles inside every metadata
// sink: filled by the source-and-endpoint manager, drained by the sink's own
// thread. Holds copies.

#include <cstdint>
#include <deque>

#include "audio/trackInfo.h"
#include "support/sync.h"

class trackInfoQueue {
public:
    trackInfoQueue() = default;
    trackInfoQueue(const trackInfoQueue&) = delete;
    trackInfoQueue& operator=(const trackInfoQueue&) = delete;

    // Appends a copy and wakes a waiting pop.
    void push(const trackInfo& info);
    // Waits while the queue is empty (without limit), then removes and
    // returns the front element.
    trackInfo pop();
    bool empty();
    // Without waiting: copies the front element and reports whether there was one.
    void peekFront(trackInfo& out, bool& found);
    // Without waiting: removes the front element when there is one.
    void dropFront();
    // titlesToLiveAudio on the queue.
    void toLiveAudio(std::int64_t nowMs);

private:
    std::deque<trackInfo> m_queue;
    WEX_namespace::mutex m_lock;
    conditionVariable m_cond;
};

// The endpoint's listeners start again from the live audio (a login emptied
// its ring): the audio each title waited for is gone, so its send time moves
// earlier by its m_queuedAudioMs; of the titles then due at nowMs (epoch
// milliseconds) only the newest stays, so that the listeners never get titles
// of tracks that are over.
void titlesToLiveAudio(std::deque<trackInfo>& titles, std::int64_t nowMs);
