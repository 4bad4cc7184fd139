#include "platform/kitQueue.h"

#include <algorithm>
#include <cstring>

void kitQueue::append(const uint8_t* data, size_t n)
{
    dropHandedOut();
    m_bytes.insert(m_bytes.end(), data, data + n);
}

uint32_t kitQueue::drain(uint8_t* out, uint32_t capacity) noexcept
{
    const size_t n = std::min<size_t>(capacity, size());
    if (n)
    {
        std::memcpy(out, m_bytes.data() + m_head, n);
        m_head += n;
    }
    dropHandedOut();
    return static_cast<uint32_t>(n);
}

// Once everything was handed out the vector starts again from its front, keeping its capacity.
void kitQueue::dropHandedOut() noexcept
{
    if (m_head == m_bytes.size())
    {
        m_bytes.clear();
        m_head = 0;
    }
}
