#pragma once
// The sound card as the capture reads it: the OSS calls live in captureDevice.cpp only. A
// named pipe or a regular file may stand in for the card: it takes no settings and gives raw
// 16-bit little-endian PCM as it is. Tests stand in devices of their own through the same
// interface. A device is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class captureDevice {
public:
    enum class kind { soundCard, namedPipe, regularFile };

    virtual ~captureDevice() = default;  // closes the device

    virtual kind type() const noexcept = 0;

    // The three settings of a sound card. Each returns false with the errno of a failed call
    // in error; otherwise answered holds what the device took (it may differ from what was
    // asked).
    virtual bool setFormat16LE(bool& answered, int& error) = 0;
    virtual bool setChannels(std::uint32_t asked, std::uint32_t& answered, int& error) = 0;
    virtual bool setSampleRate(std::uint32_t asked, std::uint32_t& answered, int& error) = 0;

    // The descriptor to poll for input; it may change after a read (a pipe reopened).
    virtual int descriptor() const noexcept = 0;
    // Reads up to max bytes without waiting: the count, 0 when nothing is there now or the
    // input ended (a pipe whose writer left is reopened, so that the next poll waits for the
    // next writer), -1 with errno in error on a failure.
    virtual long readSome(std::uint8_t* to, std::size_t max, int& error) = 0;
};

// Opens path read-only without waiting: a named pipe without a writer opens at once. Throws
// std::runtime_error "Error opening audio device " + path + " " + the system's text.
std::unique_ptr<captureDevice> openCaptureDeviceTHROW(const std::string& path);

// The system's message for an errno value.
std::string systemErrorText(int error);
