/*
 * Opens a capture source and reads it without blocking. openCaptureDeviceTHROW opens the path,
 * sorts it by file type and hands the descriptor to a fileDevice, which owns it until destruction.
 * The settings all pass through control, whose ioctl both takes the wanted value and returns the
 * one in force. readSome folds "nothing yet" and end of input into 0, and replaces the descriptor
 * when a pipe's writer has left.
 */
#include "platform/captureDevice.h"

#include <linux/soundcard.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

// O_NONBLOCK lets a pipe open without a writer and makes later reads return EAGAIN instead of
// waiting; O_CLOEXEC keeps the descriptor out of programs started by exec.
int openReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

class fileDevice final : public captureDevice {
public:
    fileDevice(std::string path, int fd, kind k) : m_path(std::move(path)), m_fd(fd), m_kind(k) {}
    ~fileDevice() override
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    fileDevice(const fileDevice&) = delete;
    fileDevice& operator=(const fileDevice&) = delete;

    kind type() const noexcept override { return m_kind; }

    bool setFormat16LE(bool& answered, int& error) override
    {
        int format = AFMT_S16_LE;
        if (!control(SNDCTL_DSP_SETFMT, format, error)) return false;
        // The driver overwrites format with its choice, so a successful call can still answer
        // false here.
        answered = format == AFMT_S16_LE;
        return true;
    }
    bool setChannels(std::uint32_t asked, std::uint32_t& answered, int& error) override
    {
        int value = static_cast<int>(asked);
        if (!control(SNDCTL_DSP_CHANNELS, value, error)) return false;
        answered = static_cast<std::uint32_t>(value);
        return true;
    }
    bool setSampleRate(std::uint32_t asked, std::uint32_t& answered, int& error) override
    {
        int value = static_cast<int>(asked);
        if (!control(SNDCTL_DSP_SPEED, value, error)) return false;
        answered = static_cast<std::uint32_t>(value);
        return true;
    }

    int descriptor() const noexcept override { return m_fd; }

    long readSome(std::uint8_t* to, std::size_t max, int& error) override
    {
        const ssize_t got = ::read(m_fd, to, max);
        if (got > 0) return static_cast<long>(got);
        if (got < 0) {
            // Neither is a failure: no data is waiting, or a signal interrupted the read, and the
            // caller can simply poll again.
            if (errno == EAGAIN || errno == EINTR) return 0;
            error = errno;
            return -1;
        }
        // Here read returned 0, the end of input. A regular file keeps its descriptor and just
        // reports 0.
        if (m_kind == kind::namedPipe) {
            // The writer left: a pipe's descriptor would report the hang-up to every poll
            // from now on, a new one waits quietly for the next writer.
            const int again = openReadOnly(m_path);
            // The new descriptor is opened before the old one is closed, so a failure leaves m_fd
            // open and still owned.
            if (again < 0) {
                error = errno;
                return -1;
            }
            ::close(m_fd);
            m_fd = again;
        }
        return 0;
    }

private:
    bool control(unsigned long request, int& value, int& error)
    {
        if (::ioctl(m_fd, request, &value) == -1) {
            error = errno;
            return false;
        }
        return true;
    }

    const std::string m_path;
    int m_fd;
    const kind m_kind;
};

}  // namespace

std::string systemErrorText(int error)
{
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

std::unique_ptr<captureDevice> openCaptureDeviceTHROW(const std::string& path)
{
    const int fd = openReadOnly(path);
    if (fd < 0) throw std::runtime_error("Error opening audio device " + path + " " + systemErrorText(errno));
    struct stat st;
    // Stays soundCard when fstat fails or the path is neither a pipe nor a regular file.
    captureDevice::kind k = captureDevice::kind::soundCard;
    if (::fstat(fd, &st) == 0) {
        if (S_ISFIFO(st.st_mode)) k = captureDevice::kind::namedPipe;
        if (S_ISREG(st.st_mode)) k = captureDevice::kind::regularFile;
    }
    return std::unique_ptr<captureDevice>(new fileDevice(path, fd, k));
}
