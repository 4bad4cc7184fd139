/*
 * Makes files that the object owns, then either moves them into place or deletes them. Both
 * factories turn a descriptor into a stdio stream and remove the new file themselves if that
 * fails, as no object exists yet to do it. To replace a target, write through file(), then call
 * syncAndClose, then renameOver; until the rename succeeds, the destructor unlinks the path.
 */
#include "metadata/workFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

workFile workFile::create(const uniString::utf8& path, const std::string& failure) {
    const int fd = ::open(path.toStdString().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(failure);
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
        ::close(fd);
        ::unlink(path.toStdString().c_str());
        throw std::runtime_error(failure);
    }
    return workFile(path, f);
}

workFile workFile::createUnique(const std::string& pattern, const std::string& failure) {
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkostemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    name.push_back('\0');
    // mkstemp makes the file with O_EXCL and mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(failure + " " + pattern);
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
        ::close(fd);
        ::unlink(name.data());
        throw std::runtime_error(failure + " " + pattern);
    }
    return workFile(uniString::utf8(std::string(name.data())), f);
}

workFile::workFile(workFile&& other) noexcept : m_path(other.m_path), m_file(other.m_file), m_owned(other.m_owned) {
    // The emptied source must neither close the stream nor unlink the file now owned here.
    other.m_file = nullptr;
    other.m_owned = false;
}

workFile::~workFile() {
    if (m_file) std::fclose(m_file);
    if (m_owned) ::unlink(m_path.toStdString().c_str());
}

int workFile::descriptor() const noexcept { return m_file ? ::fileno(m_file) : -1; }

bool workFile::syncAndClose() noexcept {
    if (!m_file) return true;
    bool ok = std::fflush(m_file) == 0;
    // The call stands before ok, so a failed flush doesn't skip it.
    ok = ::fsync(::fileno(m_file)) == 0 && ok;
    ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    return ok;
}

bool workFile::renameOver(const uniString::utf8& target) noexcept {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (::rename(m_path.toStdString().c_str(), target.toStdString().c_str()) != 0) return false;
    m_owned = false;
    return true;
}
