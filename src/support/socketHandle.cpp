/*
 * Swaps the owned descriptor, shutting down and closing the old one.
 */
#include "support/socketHandle.h"

#include "support/socketOps.h"

void socketHandle::reset(int fd) noexcept
{
    if (fd == m_fd) return;
    if (m_fd != -1) socketOps::close(m_fd);
    m_fd = fd;
}
