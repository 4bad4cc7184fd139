#pragma once
// What a VU stream thread sleeps on: its client's socket taking bytes again,
// or a span of time. notify (an attach, a stop) and the stop flag end the
// wait at once; a notify while nobody waits ends the next wait.

#include "support/thread.h"

class vuSocketWait final : private stopWaker {
public:
    // Throws "vuSocketWait could not create its eventfd".
    vuSocketWait();
    ~vuSocketWait();
    vuSocketWait(const vuSocketWait&) = delete;
    vuSocketWait& operator=(const vuSocketWait&) = delete;

    // Any thread.
    void notify() noexcept;
    // The owning thread: until socket is writable (or fails), ms have passed
    // (-1: no limit), or notify. socket -1 watches no socket.
    void wait(int socket, int ms) noexcept;

private:
    void wakeForStop() noexcept override { notify(); }

    int m_descriptor = -1;
};
