#ifndef VT_PLATFORM_KITQUEUE_H
#define VT_PLATFORM_KITQUEUE_H

// Encoded bytes an encoder kit holds for its caller: appended at the back, handed out from the
// front into the caller's buffer. Internal to src/platform.

#include <cstddef>
#include <cstdint>
#include <vector>

class kitQueue
{
public:
    void reserve(size_t bytes) { m_bytes.reserve(bytes); }
    // Bytes not yet handed out.
    size_t size() const noexcept { return m_bytes.size() - m_head; }
    // May throw std::bad_alloc.
    void append(const uint8_t* data, size_t n);
    // Hands out queued bytes into out[0..capacity); returns their number.
    uint32_t drain(uint8_t* out, uint32_t capacity) noexcept;

private:
    void dropHandedOut() noexcept;

    std::vector<uint8_t> m_bytes; // handed out up to m_head
    size_t m_head = 0;
};

#endif
