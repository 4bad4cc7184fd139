// The console and file elements of the logger.
#include "support/loggerElements.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/fileUtils.h"
#include "support/socketOps.h"

namespace WEX_logger {

namespace {

// The log file's default lies in /tmp: never follow a link planted there, and
// keep the descriptor out of child processes. The mode is left to the umask.
const int logFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
const mode_t logFileMode = 0660;

std::runtime_error openFailure(const uniString::utf8& path, int error) {
    return std::runtime_error("logger could not open file " + path.toStdString() + ": " + socketOps::errorString(error));
}

bool writeLine(int fd, const uniString::utf8& line) noexcept {
    return ::write(fd, line.data(), line.size()) != -1;
}

// The whole line or nothing: a write cut short (a full file system, a file
// size limit) is taken back, so that no torn line stays in the file.
bool appendWholeLine(int fd, const uniString::utf8& line) noexcept {
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const auto* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (before >= 0 && left < line.size()) (void)::ftruncate(fd, before);
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

consoleLogger_element::consoleLogger_element(const uniString::utf8& name) : m_name(name) {}

consoleLogger_element::~consoleLogger_element() {
    m_outFd = -1;
    m_errFd = -1;
}

void consoleLogger_element::log(const message& m) {
    // A console that failed once (a closed terminal, a pipe whose reader
    // left) is given up: every later line would fail and log that again.
    if (m_failed) return;
    const uniString::utf8 line = lineText(m);
    const int fd = m.type() == 'E' ? m_errFd : m_outFd;
    if (fd == -1 || !writeLine(fd, line)) {
        m_failed = true;
        throw std::runtime_error(
            "virtual void WEX_logger::consoleLogger_element::log(const WEX_logger::message&) Error writing to console");
    }
}

fileLogger_element::fileLogger_element(const uniString::utf8& name, const uniString::utf8& path, int rotateInterval,
                                       int backupCount, generation g)
    : m_rotateInterval(rotateInterval), m_backupCount(backupCount), m_path(path), m_name(name) {
    if (!openFile()) throw openFailure(m_path, errno);
    if (g == generation::start)
        rotate();
    else
        m_lastRotate = millisecondClock32();
}

fileLogger_element::~fileLogger_element() {
    if (m_fd != -1) ::close(m_fd);
}

void fileLogger_element::checkOpenTHROW(const uniString::utf8& path) {
    const int fd = ::open(path.toStdString().c_str(), logFileFlags, logFileMode);
    if (fd == -1) throw openFailure(path, errno);
    ::close(fd);
}

bool fileLogger_element::openFile() noexcept {
    m_fd = ::open(m_path.toStdString().c_str(), logFileFlags, logFileMode);
    return m_fd != -1;
}

uniString::utf8 fileLogger_element::backupFileName(const uniString::utf8& path, int n) {
    // Only the file name may give the extension: a "." in a folder name would
    // put the backups in another folder.
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == uniString::utf8::npos ? 0 : slash + 1;
    const uniString::utf8 folder = path.substr(0, nameStart);
    const uniString::utf8 fileName = path.substr(nameStart);
    return folder + stripExtension(fileName) + uniString::utf8("_" + std::to_string(n) + ".") +
           fileExtension(fileName);
}

void fileLogger_element::rotate() {
    m_lastRotate = millisecondClock32();
    if (m_fd == -1) {
        // The last reopen failed; the previous generation was shifted then,
        // so only the opening is tried again.
        (void)openFile();
        return;
    }
    ::close(m_fd);
    m_fd = -1;
    for (int i = m_backupCount; i >= 1; --i) {
        const std::string older = backupFileName(i).toStdString();
        const std::string newer = i == 1 ? m_path.toStdString() : backupFileName(i - 1).toStdString();
        (void)::unlink(older.c_str());
        (void)::rename(newer.c_str(), older.c_str());
    }
    (void)openFile();
}

void fileLogger_element::log(const message& m) {
    // Compared as signed 32-bit values, as the clock wraps; the difference is
    // taken in 64 bits so that it cannot overflow.
    const std::int32_t now = static_cast<std::int32_t>(millisecondClock32());
    const std::int32_t last = static_cast<std::int32_t>(m_lastRotate);
    if (now < last || static_cast<std::int64_t>(now) - last > m_rotateInterval) rotate();

    // Lines that could not be written are counted and, once writing works
    // again, reported in one line ahead of the next.
    if (m_fd != -1 && m_lost > 0) {
        const uniString::utf8 notice =
            lineText(logMsgWarning(uniString::utf8("<***>\t" + std::to_string(m_lost) + " log lines lost")));
        if (appendWholeLine(m_fd, notice)) m_lost = 0;
    }
    const uniString::utf8 line = lineText(m);
    if (m_fd == -1 || m_lost > 0 || !appendWholeLine(m_fd, line)) {
        ++m_lost;
        throw std::runtime_error(
            "virtual void WEX_logger::fileLogger_element::log(const WEX_logger::message&) Error writing to log file " +
            m_path.toStdString());
    }
}

} // namespace WEX_logger
