#pragma once
// The logger's console and rotating file elements.

#include <cstdint>

#include "support/logger.h"

namespace WEX_logger {

// Type 'E' to standard error, every other type to standard output. After
// the first failed write it throws once and writes nothing more.
class consoleLogger_element final : public logger_element {
public:
    explicit consoleLogger_element(const uniString::utf8& name);
    ~consoleLogger_element() override;  // leaves the descriptors open

    void attach() override {}
    void log(const message& m) override;
    void detach() override {}
    const uniString::utf8& name() const noexcept { return m_name; }

private:
    int m_outFd = 1;
    int m_errFd = 2;
    bool m_failed = false;  // only the dispatcher thread uses it
    uniString::utf8 m_name;
};

// Appends every message to a file that rotates after rotateInterval ms and on
// request, keeping backupCount numbered backups ("/tmp/vt.log" ->
// "/tmp/vt_1.log" ... "/tmp/vt_5.log"). A line is written whole or not at
// all; the lines that could not be written are counted, and the first line
// written after them is preceded by "<***>\tN log lines lost".
class fileLogger_element final : public logger_element {
public:
    // start shifts the file into the backups right after opening it; resume
    // appends to it as it is. One service pass opens its log file with start
    // once; opening the same file again later in the pass uses resume, so
    // that a pass rotates once.
    enum class generation { start, resume };

    // Throws "logger could not open file " followed by the path, ": " and
    // the system's error text.
    fileLogger_element(const uniString::utf8& name, const uniString::utf8& path, int rotateInterval,
                       int backupCount, generation g = generation::start);
    ~fileLogger_element() override;
    // Opens the file and closes it again, creating it as the constructor
    // would; throws as the constructor does when it cannot be opened.
    static void checkOpenTHROW(const uniString::utf8& path);
    fileLogger_element(const fileLogger_element&) = delete;
    fileLogger_element& operator=(const fileLogger_element&) = delete;

    void attach() override {}
    void log(const message& m) override;
    void detach() override {}
    // Shifts the backups and reopens the file; a file that could not be
    // reopened before is only tried again. Failures are ignored.
    void rotate() override;

    // Backup n of the path: the path without its extension, "_", n, "." and
    // the extension, which comes from the last path component only.
    uniString::utf8 backupFileName(int n) const { return backupFileName(m_path, n); }
    static uniString::utf8 backupFileName(const uniString::utf8& path, int n);
    const uniString::utf8& path() const noexcept { return m_path; }
    const uniString::utf8& name() const noexcept { return m_name; }
    bool isOpen() const noexcept { return m_fd != -1; }

private:
    bool openFile() noexcept;

    int m_fd = -1;
    std::uint64_t m_lost = 0;        // lines not written since the last that was
    std::uint32_t m_lastRotate = 0;  // a millisecondClock32 value
    std::int32_t m_rotateInterval;
    std::int32_t m_backupCount;
    uniString::utf8 m_path;
    uniString::utf8 m_name;
};

} // namespace WEX_logger
