/*
 * Ties an encoder to the global decoded data buffer for its lifetime: registered on request at
 * construction, taken out at destruction. A stop request sets an atomic flag and wakes the
 * encoder's waiter, and an end nobody asked for is reported to the buffer.
 */
#include "audio/abstractEncoder.h"

#include <stdexcept>

#include "audio/decodedDataBuffer.h"
#include "support/thread.h"
#include "support/wakeSignal.h"

encoderBase::encoderBase(bool registerEncoder, int sampleRate, int channels)
    : m_registered(false), m_wake(new wakeSignal)
{
    if (registerEncoder) {
        if (!g_decodedDataBuffer) throw std::logic_error("registerEncoder No distribution buffer exists");
        g_decodedDataBuffer->registerEncoder(this, sampleRate, channels);
        m_registered = true;
    }
}

encoderBase::~encoderBase()
{
    if (m_registered && g_decodedDataBuffer) {
        try {
            g_decodedDataBuffer->unregisterEncoder(this);
        } catch (...) {
            // Not registered after all: nothing to undo.
        }
    }
}

void encoderBase::requestStop() noexcept
{
    // The flag goes first: a thread woken before it was set could find stopping() false and wait
    // again.
    m_stopRequested.store(true, std::memory_order_relaxed);
    m_wake->notify();
}

bool encoderBase::stopping() const noexcept
{
    return stopFlag() || m_stopRequested.load(std::memory_order_relaxed);
}

void encoderBase::threadEnded() noexcept
{
    // An end that was asked for is no news to the buffer.
    if (!m_registered || m_stopRequested.load(std::memory_order_relaxed) || !g_decodedDataBuffer) return;
    try {
        g_decodedDataBuffer->encoderThreadEnded(this);
    } catch (...) {
    }
}
