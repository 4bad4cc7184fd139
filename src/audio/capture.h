#pragma once
// The sound-card capture: a thread that reads 16-bit PCM from the device into the capture ring,
// from which the WAV decoder's capture feed takes it. While it runs, g_captureActive makes the
// capture the source on the air. A sound card is set to 16-bit little-endian PCM at the
// configured channels and rate; a named pipe or a regular file given as the device takes no
// settings and is read as raw PCM of that format, a regular file at the pace of real time.
//
// open and close are called on the main thread. The thread waits in poll on the device and
// on a wake descriptor that close and the stop flag signal, so close never hangs on a silent
// device or a pipe without a writer; close joins the thread.

#include <cstdint>
#include <memory>
#include <string>

#include "support/uniString.h"

class captureDevice;
class circularBuffer;
class liveInput;

class capture {
public:
    typedef std::unique_ptr<captureDevice> (*deviceOpener)(const std::string& path);

    // ring: where the PCM goes (null: g_captureAudioFifo as it is when the capture opens).
    // dj: the DJ input, asked before a loss is logged (may be null). opener: the device
    // layer's, unless a test stands in a device of its own. None is owned.
    explicit capture(circularBuffer* ring = nullptr, liveInput* dj = nullptr, deviceOpener opener = nullptr);
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Opens and sets up the device and starts the thread; with the values of a capture that
    // already exists, changes nothing; other values close that one first. True when a capture
    // exists afterwards. A failure is logged as "[captureUnix] " + its text, e.g. "Audio
    // device does not support sample rate 44100", and leaves the capture closed.
    bool open(const uniString::utf8& device, const uniString::utf8& input, std::uint32_t sampleRate,
              std::uint32_t channels);
    // Clears g_captureActive, wakes and joins the thread, closes the device. Nothing to do
    // when no capture exists.
    void close();

private:
    struct impl;
    std::unique_ptr<impl> m_thread;  // present while a capture thread exists
    circularBuffer* const m_ring;
    liveInput* const m_dj;
    const deviceOpener m_opener;
    uniString::utf8 m_device;
    uniString::utf8 m_input;  // kept and compared, not used to set up the device
    std::uint32_t m_sampleRate = 44100;
    std::uint32_t m_channels = 2;
};

// Created and deleted by the main body; null outside a run.
extern capture* g_capture;
