/*
 * Keeps a stalled flag for each registered broadcaster and derives from the totals whether a
 * waiting one may empty its ring. The map and both counts change under one lock, so m_stalledCount
 * matches the flags that are true and m_registeredCount the map's size. A broadcaster has to
 * register and then mark itself stalled before it asks clearWhileWaiting.
 */
#include "output/broadcastStallManager.h"

#include <stdexcept>

#include "support/logTag.h"

broadcastStallManager* g_broadcastStallManager = nullptr;

namespace {
inline constexpr logTag kStallTag{"[BROADCASTSTALLMANAGER]"};
}

void broadcastStallManager::registerBroadcaster(baseBroadcaster* b)
{
    stackLock guard(m_lock);
    if (m_broadcasters.count(b)) throw std::logic_error("registerBroadcaster broadcaster already registered");
    m_broadcasters[b] = false;
    ++m_registeredCount;
}

void broadcastStallManager::unregisterBroadcaster(baseBroadcaster* b)
{
    stackLock guard(m_lock);
    const auto it = m_broadcasters.find(b);
    if (it == m_broadcasters.end()) throw std::logic_error("unregisterBroadcaster broadcaster not registered");
    // One that leaves while stalled takes its stall along; otherwise the count could reach the
    // registered total while another still streams.
    if (it->second) --m_stalledCount;
    m_broadcasters.erase(it);
    --m_registeredCount;
}

void broadcastStallManager::setStall(baseBroadcaster* b, bool stalled)
{
    stackLock guard(m_lock);
    const auto it = m_broadcasters.find(b);
    if (it == m_broadcasters.end()) throw std::logic_error("setStall broadcaster not registered");
    // Repeating a state must not move the count twice.
    if (it->second == stalled) return;
    it->second = stalled;
    m_stalledCount += stalled ? 1 : -1;
}

bool broadcastStallManager::clearWhileWaiting(baseBroadcaster* b)
{
    stackLock guard(m_lock);
    const auto it = m_broadcasters.find(b);
    if (it == m_broadcasters.end()) throw std::logic_error("clearWhileWaiting broadcaster not registered");
    if (!it->second) throw std::logic_error("clearWhileWaiting broadcaster is not marked as stalled");
    // With playlist content and three registered, two stalled give 2 < 3 and may clear; once the
    // third stalls, 3 < 3 is false and the rings are kept.
    return m_timedContent || m_stalledCount < m_registeredCount;
}

void broadcastStallManager::setTimedContent(bool timed)
{
    stackLock guard(m_lock);
    if (timed != m_timedContent)
        kStallTag.info(std::string("Timed content set to ") + (timed ? "TRUE" : "FALSE"));
    m_timedContent = timed;
}

bool broadcastStallManager::timedContent()
{
    stackLock guard(m_lock);
    return m_timedContent;
}

int broadcastStallManager::registeredCount()
{
    stackLock guard(m_lock);
    return m_registeredCount;
}

int broadcastStallManager::stalledCount()
{
    stackLock guard(m_lock);
    return m_stalledCount;
}
