/*
 * Sleeps in poll on an eventfd and at most one socket. notify adds to the eventfd's counter, which
 * keeps that descriptor readable until wait drains it.
 */
#include "app/vuSocketWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

vuSocketWait::vuSocketWait() {
    m_descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_descriptor == -1) throw std::runtime_error("vuSocketWait could not create its eventfd");
    addStopWaker(this);
}

vuSocketWait::~vuSocketWait() {
    // Unregisters first, since a later wakeForStop would write to a closed descriptor.
    removeStopWaker(this);
    ::close(m_descriptor);
}

void vuSocketWait::notify() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(m_descriptor, &one, sizeof one);
}

void vuSocketWait::wait(int socket, int ms) noexcept {
    if (stopFlag()) return;
    pollfd fds[2] = {{m_descriptor, POLLIN, 0}, {socket, POLLOUT, 0}};
    const int n = ::poll(fds, socket == -1 ? 1 : 2, ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
        // One read zeroes the counter, so three notifies end one wait, not three.
        std::uint64_t count = 0;
        (void)!::read(m_descriptor, &count, sizeof count);
    }
}
