/*
 * Passes titles between threads in arrival order under one lock: pop waits for a title, while
 * peekFront and dropFront let a reader look first and remove later. The lock is free between those
 * two calls.
 */
#include "output/trackInfoQueue.h"

void trackInfoQueue::push(const trackInfo& info)
{
    stackLock guard(m_lock);
    m_queue.push_back(info);
    m_cond.signal();
}

trackInfo trackInfoQueue::pop()
{
    stackLock guard(m_lock);
    while (m_queue.empty()) m_cond.wait(m_lock);
    trackInfo front = m_queue.front();
    m_queue.pop_front();
    return front;
}

bool trackInfoQueue::empty()
{
    stackLock guard(m_lock);
    return m_queue.empty();
}

void trackInfoQueue::peekFront(trackInfo& out, bool& found)
{
    stackLock guard(m_lock);
    found = !m_queue.empty();
    if (found) out = m_queue.front();
}

void trackInfoQueue::dropFront()
{
    stackLock guard(m_lock);
    if (!m_queue.empty()) m_queue.pop_front();
}

void trackInfoQueue::toLiveAudio(std::int64_t nowMs)
{
    stackLock guard(m_lock);
    titlesToLiveAudio(m_queue, nowMs);
}

// The caller does any locking. With nowMs 10000 and 3000 ms queued, send times 11000, 12000 and
// 15000 become 8000, 9000 and 12000; the first is erased, the second is due now.
void titlesToLiveAudio(std::deque<trackInfo>& titles, std::int64_t nowMs)
{
    std::size_t newestDue = titles.size();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        trackInfo& t = titles[i];
        if (t.m_queuedAudioMs > 0) t.setSendTimeMs(t.sendTimeMs() - t.m_queuedAudioMs);
        // Zeroed so that a second call does not subtract the same audio again.
        t.m_queuedAudioMs = 0;
        if (t.sendTimeMs() <= nowMs) newestDue = i;
    }
    // What came before the newest due title belongs to audio already heard.
    if (newestDue < titles.size())
        titles.erase(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(newestDue));
}
