#pragma once
// What the tests of the live inputs' listeners share: a listener of any kind
// started on a free port, a version-2 DJ frame, the policy a Flash client
// is answered with, and a clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inputs/djProtocolHlx.h"
#include "support/thread.h"

namespace listenerTest {

using steadyClock = std::chrono::steady_clock;

inline double secondsSince(steadyClock::time_point t) {
    return std::chrono::duration<double>(steadyClock::now() - t).count();
}

// A started listener of any kind; stopped and joined when it goes.
class anyListener {
public:
    virtual ~anyListener() = default;
    virtual int port() const = 0;
    virtual void stop() = 0;
};

template <class X>
class runningListener final : public anyListener {
public:
    runningListener() : m_thread(new Tthread<X>(0)) { m_thread->start(); }
    ~runningListener() override { stop(); }
    int port() const override { return m_thread->boundPort(); }
    void stop() override {
        m_thread->stop();
        m_thread->join();
    }

private:
    std::unique_ptr<Tthread<X>> m_thread;
};

inline std::string v2Frame(std::uint16_t type, const std::string& text) {
    std::vector<std::uint8_t> out;
    const std::string payload = text + std::string(1, '\0');
    djProtocolHlx::formMessage(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), type, out);
    return std::string(out.begin(), out.end());
}

const std::string kPolicy = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\"/></cross-domain-policy>";

} // namespace listenerTest
