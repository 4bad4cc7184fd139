#include "output/baseBroadcaster.h"

#include <stdexcept>

#include "output/broadcastStallManager.h"
#include "output/sourceAndEndpointManager.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/uniString.h"

struct baseBroadcaster::impl {
    mutable WEX_namespace::mutex m_lock;  // guards the two below
    std::uint64_t m_bytesSent = 0;
    std::string m_status;
};

baseBroadcaster::baseBroadcaster() : m_impl(new impl)
{
    if (!g_broadcastStallManager) throw std::logic_error("baseBroadcaster no broadcast stall manager");
    g_broadcastStallManager->registerBroadcaster(this);
}

baseBroadcaster::~baseBroadcaster()
{
    // The manager outlives every broadcaster (the main body deletes it last);
    // a missing one here is a bug, not a run-time failure.
    if (g_broadcastStallManager) {
        try {
            g_broadcastStallManager->unregisterBroadcaster(this);
        } catch (...) {
        }
    }
}

void baseBroadcaster::relaySpecialFile(filePtr, const uniString::utf8&, int)
{
    throw std::runtime_error("Internal error. " + protocolName() + " does not support special file relays");
}

void baseBroadcaster::clearSpecialFiles(int)
{
    throw std::runtime_error("Internal error. " + protocolName() + " does not support special file relays");
}

std::string baseBroadcaster::status() const
{
    stackLock guard(m_impl->m_lock);
    return m_impl->m_status;
}

std::uint64_t baseBroadcaster::bytesSent() const
{
    stackLock guard(m_impl->m_lock);
    return m_impl->m_bytesSent;
}

void baseBroadcaster::setStatus(const std::string& text)
{
    stackLock guard(m_impl->m_lock);
    m_impl->m_status = text;
}

void baseBroadcaster::addBytesSent(std::uint64_t n)
{
    stackLock guard(m_impl->m_lock);
    m_impl->m_bytesSent += n;
}

void baseBroadcaster::stalledWait(int seconds, encoderOutputBuffer& buffer)
{
    g_broadcastStallManager->setStall(this, true);
    for (int i = 0; i < seconds; ++i) {
        // Each second asks the manager once; the stop flag ends the second at once.
        if (pauseUnlessStopped(1000)) break;
        // The ring is emptied only after the manager's lock is released.
        if (g_broadcastStallManager->clearWhileWaiting(this)) buffer.clear();
    }
    g_broadcastStallManager->setStall(this, false);
}

void baseBroadcaster::prebufferWait(int seconds, encoderOutputBuffer& buffer)
{
    for (int i = 0; i < seconds; ++i) {
        if (pauseUnlessStopped(1000)) break;
        if (buffer.fill() >= buffer.size() / 2) break;
    }
}

void baseBroadcaster::startFromLiveAudio(encoderOutputBuffer& ring, bool replayTitle)
{
    ring.clear();
    g_sourceAndEndpointManager.titlesToLiveAudio(*this);
    if (replayTitle) g_sourceAndEndpointManager.replayToEndpoint(g_sourceAndEndpointManager.getActiveSource(), *this);
}
