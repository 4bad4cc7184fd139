/*
 * Writes a file's new version beside it under a locked temporary name, then renames it over the
 * target in one step. The fileReplacement constructor resolves links, checks the old file and sets
 * the work file's permissions; the writes fill it, flushTHROW syncs and closes it, and commitTHROW
 * renames it, flushing first if that was not done. workName owns the name, the descriptor and a
 * second descriptor that keeps the lock, and its destructor unlinks what keep() has not released.
 * The sweeps look for the same name pattern and take only files whose lock they can get.
 */
#include "support/fileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

const char kWorkMark[] = ".vtw-";
// sizeof counts the closing zero byte too, hence one less: 5.
const std::size_t kWorkMarkLength = sizeof kWorkMark - 1;
const std::size_t kRandomLength = 6;  // what mkstemp fills in

// "dir/" (or "" for a bare name) and the name after it.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    // The slash stays with the folder, so folder + name gives the path back: "/etc/a.conf" splits
    // into "/etc/" and "a.conf".
    const std::string::size_type slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(fileReplaceError::stage where, const std::string& path, int error) {
    throw fileReplaceError(where, path, error, std::strerror(error));
}

// The process's umask, read without changing it (umask() itself would set it
// for every thread for a moment).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// The work file: removed again unless it was renamed over the target. It is
// locked from its creation until it is renamed or removed, which tells the
// sweep of another run (or process) that it is in use; the kernel drops the
// lock of a killed process.
class workName {
public:
    // The path must end in six X's, which mkostemp replaces.
    explicit workName(std::string path) : m_path(std::move(path)) {}
    ~workName() {
        // m_lock shares the open file with m_fd, so the lock survives this close and is dropped
        // only after the unlink.
        if (m_fd >= 0) ::close(m_fd);
        if (m_made) ::unlink(m_path.c_str());
        if (m_lock >= 0) ::close(m_lock);
    }
    workName(const workName&) = delete;
    workName& operator=(const workName&) = delete;

    bool make() {
        const std::string pattern = m_path;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The attempt before has overwritten the X's, so each one starts from the pattern
            // again.
            m_path = pattern;
            m_fd = ::mkostemp(&m_path[0], O_CLOEXEC);
            if (m_fd < 0) return false;
            (void)::flock(m_fd, LOCK_EX);
            // A sweep may have taken the file between its making and its lock.
            struct stat held, named;
            // If a sweep won the race, the name is gone or belongs to another file, and the loop
            // makes a new one. The lost name is not unlinked here, as it may be another writer's
            // by now.
            if (::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                m_made = true;
                // The lock belongs to the open file, so it outlives close() of m_fd.
                m_lock = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
                return true;
            }
            ::close(m_fd);
            m_fd = -1;
        }
        // mkostemp did not fail on this way out, so errno is set for the callers that report it.
        errno = EAGAIN;
        return false;
    }
    int fd() const noexcept { return m_fd; }
    const std::string& path() const noexcept { return m_path; }
    // m_fd is cleared before the close, so the destructor never closes the same number again, even
    // after an error.
    bool close() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    // Called once the rename has used up the work name; the destructor must then leave that name
    // alone.
    void keep() noexcept { m_made = false; }
    bool made() const noexcept { return m_made; }

private:
    std::string m_path;
    int m_fd = -1;
    int m_lock = -1;
    bool m_made = false;
};

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only a part: of 10 bytes with 4 taken, the next call offers the 6 that
        // are left.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, yet the callers pass errno on.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The owner and group of the old file where the system allows (only a
// privileged process may give a file away), and its permissions, never wider:
// the bits of an owner or group that could not be kept are dropped.
mode_t takeOwnership(int fd, const struct stat& old, mode_t mode) {
    // Owner and group are tried together first. If that is refused, the group is tried alone (-1
    // leaves the owner), since an owner may give a file to a group it belongs to.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    struct stat now;
    // The result is read back rather than taken from fchown, so a group inherited from the folder
    // is noticed too. An old mode of 02664 whose group was not kept becomes 0604.
    const bool known = ::fstat(fd, &now) == 0;
    if (!known || now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!known || now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(070 | S_ISGID);
    return mode;
}

// rename that never replaces: EEXIST when the name is taken.
int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag or the call is not supported; any other, EEXIST
    // included, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails the same way.
    if (::link(from, to) != 0) return -1;
    (void)::unlink(from);
    return 0;
}

bool isWorkName(const std::string& entry, const std::string& name) {
    const std::size_t tail = kWorkMarkLength + kRandomLength;
    // The tail is 11 characters, so the shortest entry has 13, as in ".a.vtw-Ab12Cd".
    if (entry.size() < 2 + tail || entry[0] != '.') return false;
    if (entry.compare(entry.size() - tail, kWorkMarkLength, kWorkMark) != 0) return false;
    for (std::size_t i = entry.size() - kRandomLength; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    // The whole part between the dot and the tail must match, so a work file of "a.conf" is not
    // taken for one of "conf".
    return name.empty() || entry.compare(1, entry.size() - 1 - tail, name) == 0;
}

// name empty: every work file of the folder.
std::vector<std::string> sweep(const std::string& folder, const std::string& name, const sweepHook& beforeRemoval) {
    std::vector<std::string> removed;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return removed;
    // Names are collected first, so that no file is removed in the middle of the readdir walk.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(dir))
        if (isWorkName(e->d_name, name)) found.push_back(folder + e->d_name);
    ::closedir(dir);
    for (const std::string& path : found) {
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO
        // that happens to have a matching name.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is tried without waiting. The name is compared after it is held, because a
        // writer may have renamed its file over the target since the open.
        struct stat held, named;
        // Only a file of ours that no writer holds, and still under that name.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            if (beforeRemoval) beforeRemoval(path, fd);
            // Unlinked while still locked: a writer waiting for the lock in make() then finds its
            // name gone and starts again.
            if (::unlink(path.c_str()) == 0) removed.push_back(path);
        }
        ::close(fd);
    }
    return removed;
}

} // namespace

fileReplaceError::fileReplaceError(stage where, const std::string& path, int error, const std::string& cause)
    : std::runtime_error("Could not replace " + path + " because " + cause),
      m_where(where),
      m_path(path),
      m_error(error),
      m_cause(cause) {}

std::string linkTargetTHROW(const std::string& path) {
    std::string at = path;
    // Each round follows one link; 40 rounds without reaching an end count as a loop.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        // A failed lstat also ends the walk, so a dangling link yields the missing file it names,
        // which can then be created.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        // One byte more than needed: readlink does not report a cut-off result, but a completely
        // filled buffer shows it.
        std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), &link[0], link.size());
        if (n < 0) fail(fileReplaceError::stage::open, path, errno);
        // A link that grew in between: read it again.
        if (static_cast<std::size_t>(n) >= link.size()) continue;
        link.resize(static_cast<std::size_t>(n));
        std::string folder, name;
        splitPath(at, folder, name);
        // A relative link counts from the folder of the link itself: "/etc/a.conf" pointing to
        // "conf/b" gives "/etc/conf/b".
        at = !link.empty() && link[0] == '/' ? link : folder + link;
    }
    fail(fileReplaceError::stage::open, path, ELOOP);
}

struct fileReplacement::impl {
    explicit impl(std::string workPath) : work(std::move(workPath)) {}
    // The body runs before the members are destroyed, so the stream is closed before work unlinks
    // an uncommitted file.
    ~impl() {
        if (stream) std::fclose(stream);
    }
    std::string target;
    workName work;
    std::FILE* stream = nullptr;
    bool mustBeNew = false;
    // Set only when flushTHROW has fully succeeded; commitTHROW then does not flush again.
    bool flushed = false;
};

fileReplacement::fileReplacement(const std::string& path, const fileReplaceOptions& options) {
    using stage = fileReplaceError::stage;
    if (path.empty()) fail(stage::open, path, ENOENT);
    // A new file is made under its own name, never where a link points.
    const std::string target = options.mustBeNew || !options.followLinks ? path : linkTargetTHROW(path);

    struct stat old;
    bool exists = ::lstat(target.c_str(), &old) == 0;
    // Only ENOENT means a new file. After any other error the old owner and mode are unknown, so
    // nothing may be replaced.
    if (!exists && errno != ENOENT) fail(stage::open, target, errno);
    // With followLinks off, a link counts as no file: its own mode is ignored, and the rename
    // replaces the link.
    if (exists && S_ISLNK(old.st_mode) && !options.mustBeNew) exists = false;
    if (exists) {
        // An early refusal, before any text is written; a name taken later is caught by
        // renameNoReplace.
        if (options.mustBeNew) fail(stage::open, target, EEXIST);
        if (S_ISDIR(old.st_mode)) fail(stage::open, target, EISDIR);
        if (!S_ISREG(old.st_mode)) throw fileReplaceError(stage::open, target, EINVAL, "it is not a regular file");
        // A read-only file stays as it is, also for a user whom the system
        // would let replace it.
        if (!options.keepPermissions && (old.st_mode & 0222) == 0)
            throw fileReplaceError(stage::open, target, 0, "the file is read-only");
        // rename asks only for write permission on the folder, so the file's own permission has to
        // be checked here.
        if (!options.keepPermissions && ::access(target.c_str(), W_OK) != 0) fail(stage::open, target, errno);
    }

    std::string folder, name;
    splitPath(target, folder, name);
    // In the target's folder, because rename cannot cross file systems: "/etc/a.conf" gets
    // "/etc/.a.conf.vtw-XXXXXX".
    m_impl.reset(new impl(folder + "." + name + kWorkMark + std::string(kRandomLength, 'X')));
    m_impl->target = target;
    m_impl->mustBeNew = options.mustBeNew;
    workName& work = m_impl->work;
    if (!work.make()) fail(stage::open, target, errno);

    const mode_t kept = options.keepPermissions ? 07777 : 0777;
    // A new file with newFileMode 0644 under umask 027 gets 0640; an old file's mode is not cut by
    // the umask.
    mode_t mode = exists ? (old.st_mode & kept) : (options.newFileMode & ~currentUmask() & 0777);
    if (exists) mode = takeOwnership(work.fd(), old, mode);
    // Order matters: exactMode overrides what was found, and ownerOnly trims last, so 0644 with
    // both set ends as 0600.
    if (options.exactMode) mode = options.mode & 0777;
    if (options.ownerOnly) mode &= 0700;
    // mkostemp made the file 0600, so it is opened up only now. This follows the fchown, which may
    // clear set-id bits.
    if (::fchmod(work.fd(), mode) != 0) fail(stage::open, target, errno);
}

fileReplacement::~fileReplacement() = default;

int fileReplacement::descriptor() const noexcept { return m_impl->work.fd(); }

std::FILE* fileReplacement::stream() {
    if (m_impl->stream) return m_impl->stream;
    // A duplicate, so that the fclose in flushTHROW leaves work's own descriptor open for the
    // fsync.
    const int fd = m_impl->work.fd() < 0 ? -1 : ::fcntl(m_impl->work.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(fileReplaceError::stage::write, m_impl->target, m_impl->work.fd() < 0 ? EBADF : errno);
    m_impl->stream = ::fdopen(fd, "r+b");
    if (!m_impl->stream) {
        const int error = errno;
        ::close(fd);
        fail(fileReplaceError::stage::write, m_impl->target, error);
    }
    return m_impl->stream;
}

const std::string& fileReplacement::target() const noexcept { return m_impl->target; }

const std::string& fileReplacement::workPath() const noexcept { return m_impl->work.path(); }

void fileReplacement::write(const std::string& text) {
    if (!writeAll(m_impl->work.fd(), text)) fail(fileReplaceError::stage::write, m_impl->target, errno);
}

void fileReplacement::flushTHROW() {
    using stage = fileReplaceError::stage;
    workName& work = m_impl->work;
    const std::string& target = m_impl->target;
    if (work.fd() < 0) fail(stage::write, target, EBADF);
    if (std::FILE* stream = m_impl->stream) {
        // Cleared first: fclose gives up the stream even when it fails, and after a throw the
        // destructor of impl would close it again.
        m_impl->stream = nullptr;
        const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
        const int error = errno != 0 ? errno : EIO;
        if (std::fclose(stream) != 0 || !flushed) fail(stage::write, target, flushed ? errno : error);
    }
    // stdio's buffer has reached the kernel by now, so fsync covers it. The close is checked too,
    // as some file systems report a write error only there.
    if (::fsync(work.fd()) != 0 || !work.close()) fail(stage::write, target, errno);
    m_impl->flushed = true;
}

void fileReplacement::commitTHROW() {
    using stage = fileReplaceError::stage;
    workName& work = m_impl->work;
    const std::string& target = m_impl->target;
    if (!m_impl->flushed) flushTHROW();
    // False after an earlier commit, so a second call fails instead of renaming a name that is
    // gone.
    if (!work.made()) fail(stage::replace, target, EBADF);

    const int renamed = m_impl->mustBeNew ? renameNoReplace(work.path().c_str(), target.c_str())
                                          : ::rename(work.path().c_str(), target.c_str());
    if (renamed != 0) fail(stage::replace, target, errno);
    work.keep();

    // The rename itself reaches the disk with the folder.
    std::string folder, name;
    splitPath(target, folder, name);
    // The new version is already in place, so a folder that cannot be opened or synced is not
    // reported as a failure.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

std::string replaceFileTHROW(const std::string& path, const std::string& text, const fileReplaceOptions& options) {
    // When a later step throws, this object's destructor removes the work file.
    fileReplacement replacement(path, options);
    replacement.write(text);
    replacement.commitTHROW();
    return replacement.target();
}

struct scratchFile::impl {
    // work is declared first and so initialised first, from a copy; with the members swapped it
    // would receive a moved-from string.
    explicit impl(std::string pattern) : work(pattern), pattern(std::move(pattern)) {}
    workName work;
    std::string pattern;
};

scratchFile::scratchFile(const std::string& folder, const std::string& name) {
    const std::string joined = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    m_impl.reset(new impl(joined + "." + name + kWorkMark + std::string(kRandomLength, 'X')));
    // The saved pattern is reported because the attempts write into work's own path.
    if (!m_impl->work.make()) fail(fileReplaceError::stage::open, m_impl->pattern, errno);
}

scratchFile::~scratchFile() = default;

int scratchFile::descriptor() const noexcept { return m_impl->work.fd(); }

const std::string& scratchFile::path() const noexcept { return m_impl->work.path(); }

void scratchFile::write(const std::string& text) {
    if (!writeAll(m_impl->work.fd(), text)) fail(fileReplaceError::stage::write, path(), errno);
}

std::vector<std::string> sweepWorkFiles(const std::string& path) {
    std::string target;
    try {
        target = linkTargetTHROW(path);
    } catch (const fileReplaceError&) {
        return {};
    }
    std::string folder, name;
    splitPath(target, folder, name);
    // An empty name would make sweep take the work files of every target in the folder.
    if (name.empty()) return {};
    return sweep(folder, name, sweepHook());
}

std::vector<std::string> sweepWorkFilesIn(const std::string& folder, const sweepHook& beforeRemoval) {
    // sweep reads an empty folder as the current directory, so it is turned away here.
    if (folder.empty()) return {};
    return sweep(folder.back() == '/' ? folder : folder + "/", std::string(), beforeRemoval);
}
