#pragma once
// A byte ring joining one producer thread and one consumer thread. The
// capacity is a power of two; the byte counters run freely and wrap modulo
// 2^32, so fill and positions stay right across the wrap. Writes and reads
// are clipped to the free space and to the unread bytes; nothing blocks.

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/sync.h"

class wakeSignal;

class circularBuffer {
public:
    // size must be a power of two (262,144 or 1,048,576 in this program).
    explicit circularBuffer(unsigned size);
    virtual ~circularBuffer();
    circularBuffer(const circularBuffer&) = delete;
    circularBuffer& operator=(const circularBuffer&) = delete;

    // Locked. Stores the smaller of len and the free space; returns that count.
    unsigned write(const std::uint8_t* src, unsigned len);
    // Locked. Takes the smaller of max and the unread bytes; returns that count.
    unsigned read(std::uint8_t* dst, unsigned max);
    // Locked. Copies the smaller of max and the unread bytes, leaving them unread.
    unsigned peek(std::uint8_t* dst, unsigned max);
    // Locked. Drops the smaller of n and the unread bytes; returns that count.
    unsigned discard(unsigned n);
    unsigned fill();       // locked: unread bytes
    unsigned freeSpace();  // locked: size() - fill()
    void clear();          // locked: drops every unread byte
    bool atLeastHalfFull();  // locked: fill() >= size() / 2
    unsigned size() const noexcept { return m_size; }

    // A signal notified after each read or clear that freed room (the producer sleeps on it
    // while the ring is full), and one notified after each write that stored bytes (the
    // consumer sleeps on it while the ring is empty); null for none. The signal must outlive
    // its use here: its owner sets null again before it goes.
    void notifyOnRoom(wakeSignal* signal) noexcept { m_roomSignal.store(signal); }
    void notifyOnBytes(wakeSignal* signal) noexcept { m_bytesSignal.store(signal); }

    // For a caller that holds ringLock(). rawWrite and rawRead move exactly n
    // bytes and trust that n fits (at most the free space, at most the fill).
    WEX_namespace::mutex& ringLock() noexcept { return m_lock; }
    unsigned rawFill() const noexcept { return m_writeCount - m_readCount; }
    unsigned rawFreeSpace() const noexcept { return m_size - rawFill(); }
    void rawWrite(const std::uint8_t* src, unsigned n) noexcept;
    void rawRead(std::uint8_t* dst, unsigned n) noexcept;
    // Holding ringLock(): forgets up to n of the oldest unread bytes.
    void skipUnread(unsigned n) noexcept;

protected:
    // Empties the ring with both counters at count, so that tests can start
    // next to the 2^32 wrap without moving 4 GiB.
    void presetCounters(std::uint32_t count) noexcept;

private:
    WEX_namespace::mutex m_lock;
    std::unique_ptr<std::uint8_t[]> m_data;
    const std::uint32_t m_size;
    const std::uint32_t m_mask;
    std::uint32_t m_writeCount;  // every byte ever written, modulo 2^32
    std::uint32_t m_readCount;   // every byte ever read, modulo 2^32
    std::atomic<wakeSignal*> m_roomSignal{nullptr};
    std::atomic<wakeSignal*> m_bytesSignal{nullptr};
};

// An encoder's output ring with the encoder's measured output rate beside it.
// The encoder never waits for its reader: when the reader (the endpoint's
// broadcaster) does not keep up, the oldest bytes make room for the new ones,
// so one slow or absent server never holds up the PCM road.
class encoderOutputBuffer : public circularBuffer {
public:
    explicit encoderOutputBuffer(unsigned capacity) : circularBuffer(capacity) {}

    // Locked. Stores all len bytes, first dropping as many of the oldest
    // unread bytes as they need room (only the last size() bytes of a longer
    // write are kept). Returns the bytes dropped.
    unsigned writeDroppingOldest(const std::uint8_t* src, unsigned len);
    // Every byte dropped so far (modulo 2^32).
    unsigned droppedBytes();

    // Bits per second; -1.0 until the encoder has measured it.
    double measuredRate();
    void setMeasuredRate(double bitsPerSecond);

private:
    WEX_namespace::mutex m_rateLock;
    double m_measuredRate = -1.0;
    std::uint32_t m_dropped = 0;  // under the ring's lock
};
