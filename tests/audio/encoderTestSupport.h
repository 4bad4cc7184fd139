#pragma once
// Shared helpers of the encoder tests: a distribution buffer per test, endpoint records,
// delivering PCM the way the decode thread does, plain-encoder runs and their errors, reading
// output rings, and catching log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/abstractEncoder.h"
#include "audio/decodedDataBuffer.h"
#include "common/logCapture.h"
#include "config/configRecords.h"
#include "support/circularBuffer.h"
#include "support/thread.h"

namespace enctest {

inline endpointConfig endpoint(const std::string& type, int rate, int channels, int bitRate,
                               const std::string& name = "test endpoint")
{
    endpointConfig e;
    e.name = name;
    e.encoder = type;
    e.samplerate = rate;
    e.channels = channels;
    e.bitrate = bitRate;
    return e;
}

// Polls every 5 ms until the condition holds or the (generous) time is up.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 60.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Hands the PCM to the distribution buffer in blocks of blockFrames, waiting for every encoder
// to take each block, as the decode thread does.
inline void deliver(const std::vector<int16_t>& pcm, int rate, int channels, size_t blockFrames)
{
    const size_t step = blockFrames * channels;
    for (size_t pos = 0; pos < pcm.size() && !stopFlag(); pos += step) {
        const size_t n = std::min(step, pcm.size() - pos);
        g_decodedDataBuffer->setDecodedData(rate, channels, pcm.data() + pos, static_cast<uint32_t>(n * 2));
        g_decodedDataBuffer->waitDrained();
    }
}

inline std::vector<uint8_t> readAll(circularBuffer& ring)
{
    std::vector<uint8_t> out(ring.fill());
    out.resize(ring.read(out.data(), static_cast<unsigned>(out.size())));
    return out;
}

// The text of the std::runtime_error the callable throws, or "(no error)".
inline std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// A whole plain-encoder run: blocks of blockBytes, then the flush.
inline std::vector<uint8_t> encodePlain(encoderBase& enc, const std::vector<int16_t>& pcm, unsigned blockBytes)
{
    std::vector<uint8_t> out, buf(65536);
    const size_t bytes = pcm.size() * 2;
    for (size_t pos = 0; pos < bytes; pos += blockBytes) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(blockBytes, bytes - pos));
        const unsigned got = enc.demand_process(pcm.data() + pos / 2, n, buf.data(), 65536);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    const unsigned got = enc.demand_process(nullptr, 0, buf.data(), 65536);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    return out;
}

// A fresh distribution buffer, a cleared stop flag and a log catcher for every test.
class encoderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setStopFlag(false);
        g_decodedDataBuffer = new decodedDataBuffer;
    }
    void TearDown() override
    {
        setStopFlag(false);
        delete g_decodedDataBuffer;
        g_decodedDataBuffer = nullptr;
    }
    testLog::capture m_log;
};

} // namespace enctest
