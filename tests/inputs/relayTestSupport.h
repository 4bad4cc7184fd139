#pragma once
// What the relay tests share: an output that keeps the relay's audio and
// titles, and waits on conditions with a deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/trackInfo.h"
#include "inputs/microRelay.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"

namespace relaytest {

class keptOutput : public relayOutput {
public:
    circularBuffer& audio() override { return m_ring; }
    void putTitle(const trackInfo& info) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_titles.push_back(info);
    }
    void forgetTitles() override { ++m_forgets; }
    bool relayOnAir() override { return m_onAir.load(); }

    std::vector<trackInfo> titles() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_titles;
    }
    std::vector<std::string> titleTexts() {
        std::vector<std::string> out;
        for (const trackInfo& t : titles()) out.push_back(t.m_title.toStdString());
        return out;
    }
    // Everything in the ring, taken out.
    std::string drain() {
        std::string out;
        std::uint8_t piece[4096];
        for (unsigned n; (n = m_ring.read(piece, sizeof piece)) > 0;) out.append(reinterpret_cast<char*>(piece), n);
        return out;
    }

    circularBuffer m_ring{audioFifoBytes};
    std::atomic<int> m_forgets{0};
    std::atomic<bool> m_onAir{true};

private:
    std::mutex m_lock;
    std::vector<trackInfo> m_titles;
};

// True once ready() holds, checked every 5 ms for at most seconds.
inline bool eventually(const std::function<bool()>& ready, double seconds = 30.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace relaytest
