#pragma once
// A file this process made for itself beside the one it works on: created
// exclusively (never through a symlink, never over an existing file), mode
// 0600, and removed when the object goes unless it was renamed over its
// target first. One owner; move-only.

#include <cstdio>
#include <string>

#include "support/uniString.h"

class workFile {
public:
    // O_CREAT|O_EXCL|O_NOFOLLOW at path, opened for update. Throws
    // std::runtime_error(failure) when it cannot be made.
    static workFile create(const uniString::utf8& path, const std::string& failure);
    // mkstemp on a pattern ending in "XXXXXX". Throws std::runtime_error(failure
    // + " " + pattern) when it cannot be made.
    static workFile createUnique(const std::string& pattern, const std::string& failure);

    workFile(workFile&& other) noexcept;
    workFile& operator=(workFile&&) = delete;
    workFile(const workFile&) = delete;
    ~workFile();

    std::FILE* file() const noexcept { return m_file; }
    const uniString::utf8& path() const noexcept { return m_path; }
    int descriptor() const noexcept;

    // Flushes to the disk (fflush, fsync) and closes; false when any of it failed.
    bool syncAndClose() noexcept;
    // Renames the (closed) file over target; true on success, after which the
    // object no longer removes anything. errno tells a failure.
    bool renameOver(const uniString::utf8& target) noexcept;

private:
    workFile(uniString::utf8 path, std::FILE* file) noexcept : m_path(std::move(path)), m_file(file) {}

    uniString::utf8 m_path;
    std::FILE* m_file;
    bool m_owned = true;
};
