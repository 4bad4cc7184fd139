/*
 * Moves bytes in and out of a power-of-two ring through two free-running counters, whose
 * difference is the fill and whose low bits are the array positions. write and read take the lock,
 * clip the length and leave the copying to rawWrite and rawRead, which do not clip. They notify
 * after releasing the lock, so that a woken thread does not find it still held by its waker.
 */
#include "support/circularBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "support/wakeSignal.h"

circularBuffer::circularBuffer(unsigned size)
    : m_data(new std::uint8_t[size]), m_size(size), m_mask(size - 1), m_writeCount(0), m_readCount(0) {
    // Masking with size - 1 equals modulo size for powers of two alone.
    assert(size != 0 && (size & (size - 1)) == 0);
}

circularBuffer::~circularBuffer() = default;

void circularBuffer::rawWrite(const std::uint8_t* src, unsigned n) noexcept {
    const std::uint32_t pos = m_writeCount & m_mask;
    // A copy that passes the end of the array is split: in a ring of 262144 at position 262140, 10
    // bytes go as 4 at the end and 6 at the start.
    const unsigned first = std::min<unsigned>(n, m_size - pos);
    if (first) std::memcpy(m_data.get() + pos, src, first);
    m_writeCount += first;
    const unsigned rest = n - first;
    if (rest) {
        std::memcpy(m_data.get(), src + first, rest);
        m_writeCount += rest;
    }
}

void circularBuffer::rawRead(std::uint8_t* dst, unsigned n) noexcept {
    const std::uint32_t pos = m_readCount & m_mask;
    const unsigned first = std::min<unsigned>(n, m_size - pos);
    if (first) std::memcpy(dst, m_data.get() + pos, first);
    m_readCount += first;
    const unsigned rest = n - first;
    if (rest) {
        std::memcpy(dst + first, m_data.get(), rest);
        m_readCount += rest;
    }
}

namespace {
void notifyIfSet(const std::atomic<wakeSignal*>& signal) noexcept {
    if (wakeSignal* s = signal.load()) s->notify();
}
} // namespace

unsigned circularBuffer::write(const std::uint8_t* src, unsigned len) {
    unsigned n;
    {
        stackLock guard(m_lock);
        n = std::min(len, rawFreeSpace());
        rawWrite(src, n);
    }
    if (n) notifyIfSet(m_bytesSignal);
    return n;
}

unsigned circularBuffer::read(std::uint8_t* dst, unsigned max) {
    unsigned n;
    {
        stackLock guard(m_lock);
        n = std::min(max, rawFill());
        rawRead(dst, n);
    }
    if (n) notifyIfSet(m_roomSignal);
    return n;
}

unsigned circularBuffer::peek(std::uint8_t* dst, unsigned max) {
    stackLock guard(m_lock);
    const unsigned n = std::min(max, rawFill());
    // rawRead moves the counter, so it is put back under the same lock and the bytes stay unread.
    const std::uint32_t readCount = m_readCount;
    rawRead(dst, n);
    m_readCount = readCount;
    return n;
}

unsigned circularBuffer::discard(unsigned n) {
    unsigned dropped = 0;
    {
        stackLock guard(m_lock);
        dropped = std::min(n, rawFill());
        skipUnread(dropped);
    }
    if (dropped) notifyIfSet(m_roomSignal);
    return dropped;
}

unsigned circularBuffer::fill() {
    stackLock guard(m_lock);
    return rawFill();
}

unsigned circularBuffer::freeSpace() {
    stackLock guard(m_lock);
    return rawFreeSpace();
}

void circularBuffer::clear() {
    {
        stackLock guard(m_lock);
        m_writeCount = 0;
        m_readCount = 0;
    }
    notifyIfSet(m_roomSignal);
}

bool circularBuffer::atLeastHalfFull() {
    stackLock guard(m_lock);
    return rawFill() >= m_size / 2;
}

void circularBuffer::skipUnread(unsigned n) noexcept {
    m_readCount += std::min(n, rawFill());
}

void circularBuffer::presetCounters(std::uint32_t count) noexcept {
    stackLock guard(m_lock);
    m_writeCount = count;
    m_readCount = count;
}

unsigned encoderOutputBuffer::writeDroppingOldest(const std::uint8_t* src, unsigned len) {
    stackLock guard(ringLock());
    unsigned dropped = 0;
    // With a ring of 262144, a write of 262244 skips its own first 100 bytes, which count as
    // dropped too; the rest needs the whole ring.
    if (len > size()) {
        dropped = len - size();
        src += dropped;
        len = size();
    }
    const unsigned free = rawFreeSpace();
    if (len > free) {
        // With 1000 bytes free and 1500 to store, the 500 oldest go. n cannot exceed the fill, as
        // len is at most size() by now.
        const unsigned n = len - free;
        // The reader's counter moves on: those bytes are gone unread.
        skipUnread(n);
        dropped += n;
    }
    rawWrite(src, len);
    m_dropped += dropped;
    return dropped;
}

unsigned encoderOutputBuffer::droppedBytes() {
    stackLock guard(ringLock());
    return m_dropped;
}

double encoderOutputBuffer::measuredRate() {
    // A lock of its own, so that asking for the rate does not hold up the ring.
    stackLock guard(m_rateLock);
    return m_measuredRate;
}

void encoderOutputBuffer::setMeasuredRate(double bitsPerSecond) {
    stackLock guard(m_rateLock);
    m_measuredRate = bitsPerSecond;
}
