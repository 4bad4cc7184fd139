#pragma once
// Shared helpers of the server output tests: options through a real
// configuration file, a temporary folder, waits, a broadcaster of the tests'
// own, real MP3 frames and a thread that keeps an encoder ring supplied.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/abstractEncoder.h"
#include "audio/mpegAudioHeader.h"
#include "common/configFile.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "config/configRecords.h"
#include "output/baseBroadcaster.h"
#include "output/broadcastStallManager.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/thread.h"

namespace outtest {

inline double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Polls every 10 ms until the condition holds or the (generous) time is up.
inline bool waitFor(const std::function<bool()>& condition, double seconds)
{
    const double end = steadySeconds() + seconds;
    while (!condition()) {
        if (steadySeconds() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

using testConfig::loadOptions;
using testFiles::tempDir;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A broadcaster with no protocol, for the base and the stall manager.
class testBroadcaster : public baseBroadcaster {
public:
    std::string protocolName() const override { return "Test 1.0"; }
    void stalledWaitFor(int seconds, encoderOutputBuffer& b) { stalledWait(seconds, b); }
    void prebufferWaitFor(int seconds, encoderOutputBuffer& b) { prebufferWait(seconds, b); }
    void setStatusText(const std::string& s) { setStatus(s); }
    void addSent(std::uint64_t n) { addBytesSent(n); }
};

// A stall manager for the test's life, a cleared stop flag and default options.
class stallManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setStopFlag(false);
        g_config.reset();
        g_broadcastStallManager = new broadcastStallManager;
    }
    void TearDown() override
    {
        delete g_broadcastStallManager;
        g_broadcastStallManager = nullptr;
        setStopFlag(false);
        g_config.reset();
    }
};

// Real MP3 frames: a 440 Hz tone through the program's own MP3 encoder.
inline std::vector<std::uint8_t> mp3Bytes(int bitRate, double seconds)
{
    endpointConfig e;
    e.encoder = "mp3";
    e.bitrate = bitRate;
    e.samplerate = 44100;
    e.channels = 2;
    std::unique_ptr<encoderBase> enc(createEncoder(e));
    enc->setup();
    const std::size_t frames = static_cast<std::size_t>(seconds * 44100);
    std::vector<std::int16_t> pcm(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
    std::vector<std::uint8_t> out, buf(1 << 20);
    const std::size_t block = 4608;  // values
    for (std::size_t pos = 0; pos < pcm.size(); pos += block) {
        const std::size_t n = std::min(block, pcm.size() - pos);
        const unsigned got = enc->demand_process(pcm.data() + pos, static_cast<unsigned>(n * 2), buf.data(),
                                                 static_cast<unsigned>(buf.size()));
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    const unsigned got = enc->demand_process(nullptr, 0, buf.data(), static_cast<unsigned>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    return out;
}

// Whether received is exactly the first count bytes of data played in a loop
// (what a ringFeeder writes).
inline bool isLoopOf(const std::string& received, const std::vector<std::uint8_t>& data, std::uint64_t count)
{
    if (received.size() != count || data.empty()) return false;
    for (std::size_t i = 0; i < received.size(); ++i)
        if (static_cast<std::uint8_t>(received[i]) != data[i % data.size()]) return false;
    return true;
}

// Whether data starts on an MPEG audio frame header that the next header follows where its frame ends.
inline bool startsOnFrame(const std::string& data)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    if (data.size() < 4) return false;
    const audioFrameInfo first = parseMPEGAudioHeaderAt(p);
    return first.valid && first.frameBytes + 4 <= data.size() && parseMPEGAudioHeaderAt(p + first.frameBytes).valid;
}

// Keeps an encoder ring supplied from a loop of encoded bytes, as an encoder
// thread would: bytesPerSecond 0 keeps it full, otherwise the bytes come at
// that rate (waiting while the ring is full, like an encoder).
class ringFeeder {
public:
    // dropOldest: a full ring loses its oldest bytes, as an encoder's does; otherwise the
    // feeder waits for room and then catches up.
    ringFeeder(encoderOutputBuffer& ring, const std::vector<std::uint8_t>& data, double bytesPerSecond,
               bool dropOldest = false)
        : m_ring(ring), m_data(data), m_rate(bytesPerSecond), m_dropOldest(dropOldest), m_thread([this] { run(); })
    {
    }
    ~ringFeeder() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::uint64_t written() const { return m_written.load(); }

private:
    void run()
    {
        const double start = steadySeconds();
        while (!m_stop) {
            std::uint64_t due = m_rate > 0 ? static_cast<std::uint64_t>((steadySeconds() - start) * m_rate)
                                           : m_written.load() + m_ring.freeSpace();
            while (m_written.load() < due && !m_stop) {
                const std::size_t at = static_cast<std::size_t>(m_written.load() % m_data.size());
                const unsigned want = static_cast<unsigned>(
                    std::min<std::uint64_t>(due - m_written.load(), m_data.size() - at));
                unsigned n = want;
                if (m_dropOldest)
                    (void)m_ring.writeDroppingOldest(m_data.data() + at, want);
                else
                    n = m_ring.write(m_data.data() + at, want);
                if (n == 0) break;  // full: try again later
                m_written += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    encoderOutputBuffer& m_ring;
    const std::vector<std::uint8_t> m_data;
    const double m_rate;
    const bool m_dropOldest;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_written{0};
    std::thread m_thread;
};

} // namespace outtest
