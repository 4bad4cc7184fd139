#pragma once
// The listeners of the live inputs (version-1 and version-2 DJ sources, Flash
// socket policy), in their first form: the listener engine is not built yet,
// so a listener keeps its port, says once that it is not available, accepts
// nothing, and its thread only waits to be stopped. The main body creates,
// starts, stops and joins them exactly as it will the real ones.
//
// Each runs as Tthread<X>: the owner (main thread) starts it, calls stop,
// joins it, then deletes it.

#include <atomic>

class microServer {
public:
    microServer(int port, int maxWaitSeconds);
    virtual ~microServer();
    microServer(const microServer&) = delete;
    microServer& operator=(const microServer&) = delete;

    // The thread body: returns 0 once stop was called or the stop flag is set,
    // testing both every 100 ms.
    int operator()();
    // Any thread; the owner joins afterwards.
    void stop() noexcept;

    int port() const noexcept { return m_port; }

protected:
    // Logs the "not available yet" warning under the listener's name.
    void reportNotAvailable(const char* what) const;

private:
    const int m_port;
    const int m_maxWaitSeconds;
    std::atomic<bool> m_stop{false};
};

// Protocol kinds of the DJ listeners.
struct djProtocolVantor;  // version 1, on djport + 1
struct djProtocolHlx;     // version 2, on djport2

template <class Protocol>
class djConnection : public microServer {
public:
    explicit djConnection(int port);
};
template <>
djConnection<djProtocolVantor>::djConnection(int port);
template <>
djConnection<djProtocolHlx>::djConnection(int port);

class flashPolicyServer : public microServer {
public:
    explicit flashPolicyServer(int port);
};
