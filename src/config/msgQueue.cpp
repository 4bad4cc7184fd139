/*
 * Keeps the event in step with the deque under one lock: post sets it, and pop resets it once no
 * message is left.
 */
#include "config/msgQueue.h"

msgQueue* g_msgQueue = nullptr;

msgQueue::msgQueue() : m_event(true) {}

void msgQueue::post(const mainThreadMessage& message) {
    stackLock guard(m_lock);
    m_event.set();
    m_queue.push_back(message);
}

mainThreadMessage msgQueue::pop() {
    stackLock guard(m_lock);
    mainThreadMessage message;
    if (!m_queue.empty()) {
        message = m_queue.front();
        m_queue.pop_front();
    }
    if (m_queue.empty())
        m_event.reset();
    return message;
}
