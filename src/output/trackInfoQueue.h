#pragma once
// The unbounded first-in first-out queue of titles inside every metadata
// sink: filled by the source-and-endpoint manager, drained by the sink's own
// thread. Holds copies.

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

private:
    std::deque<trackInfo> m_queue;
    WEX_namespace::mutex m_lock;
    conditionVariable m_cond;
};
