#include "programming/playlistFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Writes all of the bytes; false on any failure.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool resolve(const std::string& path, std::string& out)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return false;
    out = buffer;
    return true;
}

} // namespace

bool copyThenRemove(const std::string& from, const std::string& to, std::string& why)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why = reason("cannot open " + from);
        return false;
    }
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot copy " + from + ": not a regular file";
        close(in);
        return false;
    }

    // A temporary name beside the target, renamed over it when complete, so
    // that the target is never a half-copied file.
    const std::string::size_type slash = to.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? to : to.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    const int out = mkostemp(&temp[0], O_CLOEXEC);
    if (out < 0) {
        why = reason("cannot create a file in " + (dir.empty() ? std::string("./") : dir));
        close(in);
        return false;
    }

    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            why = reason("cannot read " + from);
            ok = false;
            break;
        }
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
            why = reason("cannot write " + temp);
            ok = false;
            break;
        }
    }
    close(in);
    if (ok && fchmod(out, st.st_mode & 07777) != 0) {
        why = reason("cannot set the mode of " + temp);
        ok = false;
    }
    if (close(out) != 0 && ok) {
        why = reason("cannot write " + temp);
        ok = false;
    }
    if (ok && rename(temp.c_str(), to.c_str()) != 0) {
        why = reason("cannot rename " + temp + " to " + to);
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    if (unlink(from.c_str()) != 0) {
        // Kept in both places the file would be taken up again; keep only the source.
        why = reason("cannot remove " + from);
        unlink(to.c_str());
        return false;
    }
    return true;
}

bool movePlaylistFile(const std::string& from, const std::string& to, std::string& why)
{
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EXDEV) return copyThenRemove(from, to, why);
    why = reason("cannot rename " + from + " to " + to);
    return false;
}

int createNewFile(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool realPathInside(const std::string& path, const std::string& folder)
{
    std::string realFile, realFolder;
    if (folder.empty() || !resolve(path, realFile) || !resolve(folder, realFolder)) return false;
    if (realFolder != "/") realFolder += '/';
    return realFile.size() > realFolder.size() && realFile.compare(0, realFolder.size(), realFolder) == 0;
}
