#pragma once
// The sound-card capture front object, in its first form: OSS capture is not
// built yet, so open says that it is not available and leaves the capture
// closed (g_captureActive stays false); close has nothing to end. The main
// body and the main-thread messages open and close it as they will the real
// one. Main thread only.

#include <cstdint>

#include "support/uniString.h"

class capture {
public:
    capture() = default;
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // True when the capture runs afterwards; false (with a warning) here.
    bool open(const uniString::utf8& device, const uniString::utf8& input, std::uint32_t sampleRate,
              std::uint32_t channels);
    void close();

private:
    uniString::utf8 m_device;
    uniString::utf8 m_input;
    std::uint32_t m_sampleRate = 44100;
    std::uint32_t m_channels = 2;
};

// Created and deleted by the main body; null outside a run.
extern capture* g_capture;
