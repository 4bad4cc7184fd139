/*
 * Stores bytes in a ring and tracks the fill in m_count, because equal read and write positions
 * can mean either empty or full. Each method holds the lock for its whole body, so a check and its
 * copy form one step. With several threads, a result from count or freeSpace may be outdated by
 * the next call.
 */
#pragma once
// Bounded byte FIFO over a lock policy. Reads and writes are all or nothing;
// the storage wraps, so each operation is at most two copies.

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/nullLock.h"

template <typename LockPolicy>
class byteFifo {
public:
    explicit byteFifo(std::size_t capacity) : m_storage(new unsigned char[capacity]), m_capacity(capacity) {}
    byteFifo(const byteFifo&) = delete;
    byteFifo& operator=(const byteFifo&) = delete;

    // Drops the contents and replaces the storage.
    void resize(std::size_t capacity) {
        std::lock_guard<LockPolicy> guard(m_lock);
        // The new block is allocated before the old one is freed, so a failed allocation leaves
        // contents and positions unchanged.
        m_storage.reset(new unsigned char[capacity]);
        m_capacity = capacity;
        m_write = m_read = m_count = 0;
    }

    std::size_t count() {
        std::lock_guard<LockPolicy> guard(m_lock);
        return m_count;
    }
    std::size_t capacity() {
        std::lock_guard<LockPolicy> guard(m_lock);
        return m_capacity;
    }
    std::size_t freeSpace() {
        std::lock_guard<LockPolicy> guard(m_lock);
        return m_capacity - m_count;
    }
    bool isFull() {
        std::lock_guard<LockPolicy> guard(m_lock);
        return m_count == m_capacity;
    }

    void writeTHROW(const void* data, std::size_t n) {
        std::lock_guard<LockPolicy> guard(m_lock);
        // Subtracting avoids the overflow that m_count + n could have; a refused write changes
        // nothing.
        if (n > m_capacity - m_count) throw std::runtime_error("writeTHROW buffer overrun");
        const unsigned char* from = static_cast<const unsigned char*>(data);
        // With capacity 8, m_write 6 and n 5, two bytes go to the end, three to the start, and
        // m_write becomes 3.
        const std::size_t first = n < m_capacity - m_write ? n : m_capacity - m_write;
        if (first) std::memcpy(m_storage.get() + m_write, from, first);
        if (n - first) std::memcpy(m_storage.get(), from + first, n - first);
        // After release the capacity is 0 and a write of 0 bytes still gets here, where a modulo
        // by 0 would be undefined.
        m_write = (m_write + n) % (m_capacity ? m_capacity : 1);
        m_count += n;
    }

    void readTHROW(void* out, std::size_t n) {
        std::lock_guard<LockPolicy> guard(m_lock);
        if (n > m_count) throw std::runtime_error("readTHROW buffer underrun");
        unsigned char* to = static_cast<unsigned char*>(out);
        const std::size_t first = n < m_capacity - m_read ? n : m_capacity - m_read;
        // Skipping empty copies keeps memcpy away from the null storage that release leaves.
        if (first) std::memcpy(to, m_storage.get() + m_read, first);
        if (n - first) std::memcpy(to + first, m_storage.get(), n - first);
        m_read = (m_read + n) % (m_capacity ? m_capacity : 1);
        m_count -= n;
    }

    // Frees the storage; the FIFO then holds nothing and accepts nothing.
    void release() {
        std::lock_guard<LockPolicy> guard(m_lock);
        m_storage.reset();
        m_capacity = m_write = m_read = m_count = 0;
    }

private:
    LockPolicy m_lock;
    std::unique_ptr<unsigned char[]> m_storage;
    std::size_t m_capacity = 0;
    std::size_t m_write = 0;
    std::size_t m_read = 0;
    std::size_t m_count = 0;
};
