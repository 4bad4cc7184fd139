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
