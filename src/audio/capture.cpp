#include "audio/capture.h"

#include "audio/sharedFlags.h"
#include "audio/sourceSelector.h"
#include "platform/captureDevice.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/logLimit.h"
#include "support/logTag.h"
#include "support/thread.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

capture* g_capture = nullptr;

namespace {

inline constexpr logTag kCaptureTag{"[captureUnix]"};

const std::size_t READ_BYTES = 4096;
// A silent device still lets the thread look at its running flag this often.
const int READ_TIMEOUT_MS = 500;

typedef std::chrono::steady_clock steadyClock;

// The eventfd that close and the stop flag write to end the thread's waits.
class wakeDescriptor {
public:
    wakeDescriptor() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_fd < 0) throw std::runtime_error("capture Could not create eventfd " + systemErrorText(errno));
    }
    ~wakeDescriptor() { ::close(m_fd); }
    wakeDescriptor(const wakeDescriptor&) = delete;
    wakeDescriptor& operator=(const wakeDescriptor&) = delete;

    void wake() noexcept
    {
        const uint64_t one = 1;
        ssize_t rc = ::write(m_fd, &one, sizeof one);
        (void)rc;  // a full counter is already a wake
    }
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

}  // namespace

struct capture::impl final : private stopWaker {
    struct body {
        impl& m_owner;
        int operator()() { return m_owner.run(); }
    };

    impl(std::unique_ptr<captureDevice> device, circularBuffer& ring, liveInput* dj, std::uint32_t sampleRate,
         std::uint32_t channels)
        : m_device(std::move(device)), m_ring(ring), m_dj(dj),
          m_bytesPerSecond(std::max<uint64_t>(1, uint64_t(sampleRate) * channels * 2)),
          m_frameBytes(2 * std::max<std::size_t>(1, channels)), m_lostLog(kCaptureTag)
    {
        addStopWaker(this);
    }
    ~impl()
    {
        stop();
        removeStopWaker(this);
    }

    void start()
    {
        m_running = true;
        m_thread.start();
    }
    void stop() noexcept
    {
        m_running = false;
        m_wake.wake();
        m_thread.join();
    }

private:
    void wakeForStop() noexcept override { m_wake.wake(); }

    // Waits for input or a wake for up to timeoutMs (-1: no limit). False when woken or
    // no longer running.
    bool waitForInput(int timeoutMs, bool withDevice)
    {
        pollfd fds[2] = {{m_wake.fd(), POLLIN, 0}, {m_device->descriptor(), POLLIN, 0}};
        const int rc = ::poll(fds, withDevice ? 2 : 1, timeoutMs);
        if (rc < 0 && errno != EINTR) throw std::runtime_error("capture poll failed " + systemErrorText(errno));
        return m_running && !stopFlag() && !(fds[0].revents & POLLIN);
    }
    // Waits on the wake alone until the deadline: false when woken.
    bool waitUntil(steadyClock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
            if (left.count() <= 0) return m_running && !stopFlag();
            if (!waitForInput(static_cast<int>(left.count()) + 1, false)) return false;
        }
    }

    int run()
    {
        try {
            loop();
        } catch (const std::exception& e) {
            kCaptureTag.error(e.what());
        } catch (...) {
            kCaptureTag.error("Unknown exception");
        }
        return 0;
    }

    void loop()
    {
        const bool paced = m_device->type() == captureDevice::kind::regularFile;
        const steadyClock::time_point started = steadyClock::now();
        uint64_t delivered = 0;
        // A read may end inside a frame: that part waits at the start of the block for the rest.
        std::vector<uint8_t> block(READ_BYTES + m_frameBytes);
        std::size_t held = 0;
        while (m_running && !stopFlag()) {
            if (paced) {
                // A regular file has everything at once: read it at the rate it plays.
                const auto due = started + std::chrono::microseconds(delivered * 1000000 / m_bytesPerSecond);
                if (!waitUntil(due)) break;
            } else if (!waitForInput(READ_TIMEOUT_MS, true)) {
                if (!m_running || stopFlag()) break;
                continue;
            }
            int error = 0;
            const long got = m_device->readSome(block.data() + held, READ_BYTES, error);
            if (got < 0) {
                kCaptureTag.error(systemErrorText(error));
                m_running = false;
                break;
            }
            if (got == 0) {
                // The end of a file, or a device with nothing to give: wait instead of
                // spinning (a reopened pipe's next poll waits for its writer by itself).
                if (m_device->type() == captureDevice::kind::namedPipe) continue;
                if (!waitForInput(paced ? -1 : READ_TIMEOUT_MS, false)) break;
                continue;
            }
            delivered += static_cast<uint64_t>(got);
            const std::size_t total = held + static_cast<std::size_t>(got);
            const std::size_t whole = total - total % m_frameBytes;
            if (g_captureActive.load()) store(block.data(), whole);  // else close is under way
            held = total - whole;
            std::memmove(block.data(), block.data() + whole, held);
        }
    }

    // Whole frames only, even when the ring has room for part of one: a stored part would
    // shift every later sample into the wrong channel.
    void store(const uint8_t* data, std::size_t bytes)
    {
        std::size_t room = m_ring.freeSpace();  // only this thread writes: it can only grow
        room -= room % m_frameBytes;
        const std::size_t fits = std::min(bytes, room);
        const std::size_t stored = fits ? m_ring.write(data, static_cast<unsigned>(fits)) : 0;
        if (stored < bytes) {
            std::string login;
            if (!m_dj || !m_dj->onAir(login))
                m_lostLog.warning("Processing delay. Audio lost " + std::to_string(bytes - stored) + " bytes");
        }
    }

    std::unique_ptr<captureDevice> m_device;
    circularBuffer& m_ring;
    liveInput* const m_dj;
    const uint64_t m_bytesPerSecond;
    const std::size_t m_frameBytes;  // one sample of every channel
    wakeDescriptor m_wake;
    // A ring that stays full loses audio at every read: a line a second, with the count of
    // the reads held back.
    limitedLog m_lostLog;
    std::atomic<bool> m_running{false};
    Tthread<body> m_thread{body{*this}};  // last: joined before the rest goes
};

capture::capture(circularBuffer* ring, liveInput* dj, deviceOpener opener)
    : m_ring(ring), m_dj(dj), m_opener(opener ? opener : &openCaptureDeviceTHROW)
{
}

capture::~capture() { close(); }

namespace {

// Opens the device and, for a sound card, sets its format, channels and rate; the device is
// closed again when a step fails.
std::unique_ptr<captureDevice> setUpDevice(capture::deviceOpener opener, const std::string& path,
                                           std::uint32_t sampleRate, std::uint32_t channels)
{
    kCaptureTag.info("Opening audio device " + path);
    std::unique_ptr<captureDevice> device = opener(path);
    if (device->type() != captureDevice::kind::soundCard) {
        kCaptureTag.info(path + " is not a sound device: reading raw 16-bit little-endian PCM at " +
                         std::to_string(sampleRate) + " Hz, " + std::to_string(channels) + " channels");
        return device;
    }
    int error = 0;
    bool format = false;
    if (!device->setFormat16LE(format, error))
        throw std::runtime_error("Error setting format to 16 bit little endian " + systemErrorText(error));
    if (!format) throw std::runtime_error("Audio card does not support 16 bit little endian data");
    std::uint32_t answered = 0;
    if (!device->setChannels(channels, answered, error))
        throw std::runtime_error("Error setting audio card to " + std::to_string(channels) + " channels " +
                                 systemErrorText(error));
    if (answered != channels)
        throw std::runtime_error("Audio device does not support " + std::to_string(channels) + " channels ");
    if (!device->setSampleRate(sampleRate, answered, error))
        throw std::runtime_error("Error setting sample rate " + systemErrorText(error));
    if (answered != sampleRate)
        throw std::runtime_error("Audio device does not support sample rate " + std::to_string(sampleRate));
    return device;
}

}  // namespace

bool capture::open(const uniString::utf8& device, const uniString::utf8& input, std::uint32_t sampleRate,
                   std::uint32_t channels)
{
    if (device != m_device || input != m_input || sampleRate != m_sampleRate || channels != m_channels) close();
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    if (m_thread) return true;
    try {
        std::unique_ptr<captureDevice> opened = setUpDevice(m_opener, device.toStdString(), sampleRate, channels);
        circularBuffer* ring = m_ring ? m_ring : g_captureAudioFifo;
        if (!ring) throw std::logic_error("open no capture ring");
        std::unique_ptr<impl> thread(new impl(std::move(opened), *ring, m_dj, sampleRate, channels));
        // Only a device that is open and set up takes the air.
        g_captureActive = true;
        thread->start();
        m_thread = std::move(thread);
        return true;
    } catch (const std::exception& e) {
        kCaptureTag.error(e.what());
    } catch (...) {
        kCaptureTag.error("Unknown exception");
    }
    g_captureActive = false;
    return false;
}

void capture::close()
{
    if (!m_thread) return;
    g_captureActive = false;
    m_thread->stop();
    m_thread.reset();
}
