#pragma once
// The one owner of a socket descriptor: shuts the socket down both ways and
// closes it in its destructor, on reset and when another handle is moved in.
// Move-only; -1 holds nothing. Used by one thread at a time, like the socket.

class socketHandle {
public:
    socketHandle() noexcept = default;
    // Takes ownership of fd (-1: nothing).
    explicit socketHandle(int fd) noexcept : m_fd(fd) {}
    ~socketHandle() { reset(); }
    socketHandle(socketHandle&& other) noexcept : m_fd(other.release()) {}
    socketHandle& operator=(socketHandle&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    socketHandle(const socketHandle&) = delete;
    socketHandle& operator=(const socketHandle&) = delete;

    // The descriptor, still owned here; -1 when none.
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd != -1; }
    // Gives the descriptor up without closing it; the handle holds none after.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the socket held (when it is not fd itself) and takes fd instead.
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};
