#pragma once
// The linear send buffer of the network protocol objects: bytes are appended
// at a write position and sent from a read position, step by step, as a
// non-blocking socket takes them. It is not a ring: space comes back only
// with clear, once everything is sent.
//
// LockPolicy is nullLock for a buffer that one thread owns, or
// WEX_namespace::mutex for one that several threads call; each locked
// operation holds it for its whole run (the send and the ring read included).
// The owner calls allocate before any write and release in its destructor.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/circularBuffer.h"
#include "support/nullLock.h"
#include "support/sync.h"

template <typename LockPolicy>
class byteBuffer {
public:
    class lockGuard {
    public:
        explicit lockGuard(LockPolicy& l) : m_lock(l) { m_lock.lock(); }
        ~lockGuard() { m_lock.unlock(); }
        lockGuard(const lockGuard&) = delete;
        lockGuard& operator=(const lockGuard&) = delete;

    private:
        LockPolicy& m_lock;
    };

    byteBuffer() = default;
    ~byteBuffer() { release(); }
    byteBuffer(const byteBuffer&) = delete;
    byteBuffer& operator=(const byteBuffer&) = delete;

    // Frees an earlier array first, so that a second allocate does not leak.
    void allocate(std::uint32_t capacity)
    {
        lockGuard guard(m_lock);
        delete[] m_data;
        m_data = nullptr;
        m_capacity = m_writePos = m_readPos = 0;
        m_data = new std::uint8_t[capacity];
        m_capacity = capacity;
    }

    void release()
    {
        lockGuard guard(m_lock);
        delete[] m_data;
        m_data = nullptr;
        m_capacity = m_writePos = m_readPos = 0;
    }

    void clear()
    {
        lockGuard guard(m_lock);
        m_writePos = m_readPos = 0;
    }

    std::uint32_t writePos()
    {
        lockGuard guard(m_lock);
        return m_writePos;
    }

    // Bytes written and not yet sent.
    std::uint32_t pending()
    {
        lockGuard guard(m_lock);
        return m_writePos - m_readPos;
    }

    // Not locked: for use inside the locked writers, or by the owning thread.
    std::uint32_t freeSpace() const noexcept { return m_capacity - m_writePos; }
    std::uint32_t capacity() const noexcept { return m_capacity; }
    // The bytes from the start of the array, for the owning thread (which alone writes them).
    const std::uint8_t* data() const noexcept { return m_data; }

    // The unsent bytes; consumes nothing.
    void toString(std::string& out)
    {
        lockGuard guard(m_lock);
        out.assign(reinterpret_cast<const char*>(m_data) + m_readPos, m_writePos - m_readPos);
    }

    // All or nothing: throws "writeTHROW overflow error." and changes nothing
    // when the bytes do not fit.
    void writeTHROW(const std::uint8_t* data, std::uint32_t length, bool resetRead)
    {
        lockGuard guard(m_lock);
        if (freeSpace() < length) throw std::runtime_error("writeTHROW overflow error.");
        if (length) std::memcpy(m_data + m_writePos, data, length);
        m_writePos += length;
        if (resetRead) m_readPos = 0;
    }
    void writeStringTHROW(const char* text, bool resetRead)
    {
        writeTHROW(reinterpret_cast<const std::uint8_t*>(text), checkedLength(std::strlen(text)), resetRead);
    }
    void writeStringTHROW(const std::string& text, bool resetRead)
    {
        writeTHROW(reinterpret_cast<const std::uint8_t*>(text.data()), checkedLength(text.size()), resetRead);
    }

    // Stores what fits and returns that count; never throws.
    std::uint32_t writeSome(const std::uint8_t* data, std::uint32_t length, bool resetRead) noexcept
    {
        lockGuard guard(m_lock);
        const std::uint32_t n = length < freeSpace() ? length : freeSpace();
        if (n) std::memcpy(m_data + m_writePos, data, n);
        m_writePos += n;
        if (resetRead) m_readPos = 0;
        return n;
    }
    std::uint32_t writeSome(const std::string& text, bool resetRead) noexcept
    {
        const std::uint32_t length = text.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(text.size());
        return writeSome(reinterpret_cast<const std::uint8_t*>(text.data()), length, resetRead);
    }

    // Moves at most maximum bytes (and at most the free space) from the ring
    // straight into the array; returns the number the ring delivered.
    std::uint32_t writeFromRing(circularBuffer& ring, std::uint32_t maximum, bool resetRead)
    {
        lockGuard guard(m_lock);
        const std::uint32_t room = maximum < freeSpace() ? maximum : freeSpace();
        const std::uint32_t n = room ? ring.read(m_data + m_writePos, room) : 0;
        m_writePos += n;
        if (resetRead) m_readPos = 0;
        return n;
    }

    // One send of the unsent bytes. The count sent (positive), or -1 when
    // nothing is unsent (send is not called), when the socket would block or
    // fails (errno as send left it), or when send took nothing. Never 0.
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a process signal.
    int sendPending(int socket) noexcept
    {
        lockGuard guard(m_lock);
        if (m_readPos >= m_writePos) return -1;
        const ssize_t n = ::send(socket, m_data + m_readPos, m_writePos - m_readPos, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        m_readPos += static_cast<std::uint32_t>(n);
        return static_cast<int>(n);
    }

    // For tests and the owner's debug lines.
    std::uint32_t readPos()
    {
        lockGuard guard(m_lock);
        return m_readPos;
    }
    bool allocated() const noexcept { return m_data != nullptr; }

private:
    static std::uint32_t checkedLength(std::size_t length)
    {
        if (length > UINT32_MAX) throw std::runtime_error("writeTHROW overflow error.");
        return static_cast<std::uint32_t>(length);
    }

    LockPolicy m_lock;
    std::uint8_t* m_data = nullptr;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_writePos = 0;
    std::uint32_t m_readPos = 0;
};

extern template class byteBuffer<nullLock>;
extern template class byteBuffer<WEX_namespace::mutex>;
