/*
 * Moves files and decides whether a path lies inside a folder, reporting failure by return value,
 * with the reason for a failed move in why. A move is first tried as a rename; only when the two
 * paths are on different file systems is the file copied and the source removed. The folder check
 * compares resolved paths, after links and ".." have been followed.
 */
#include "programming/playlistFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fileReplace.h"

namespace {

std::string reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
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
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            why = reason("cannot read " + from);
            close(in);
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(in);

    // The archive's own name is replaced, never a file a link there points at;
    // the copy keeps the permissions of the file it was.
    fileReplaceOptions options;
    options.followLinks = false;
    options.exactMode = true;
    // Only the permission bits are kept; the set-user-ID, set-group-ID and sticky bits are masked
    // off.
    options.mode = st.st_mode & 0777;
    try {
        replaceFileTHROW(to, bytes, options);
    } catch (const fileReplaceError& e) {
        std::string::size_type slash = to.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string("./") : to.substr(0, slash + 1);
        why = e.where() == fileReplaceError::stage::open ? "cannot create a file in " + folder + ": " + e.cause()
                                                         : "cannot write " + to + ": " + e.cause();
        return false;
    }
    // The source goes only after the whole copy is in place, so a failure before this point leaves
    // it untouched.
    if (unlink(from.c_str()) != 0) {
        // Kept in both places the file would be taken up again; keep only the source.
        why = reason("cannot remove " + from);
        // The reason is taken before this call, which may change errno.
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

bool realPathInside(const std::string& path, const std::string& folder)
{
    std::string realFile, realFolder;
    if (folder.empty() || !resolve(path, realFile) || !resolve(folder, realFolder)) return false;
    // The slash keeps out a sibling with the same beginning: "/lists2/a.lst" does not start with
    // "/lists/". The root already ends in one. The size test below rules out the folder itself.
    if (realFolder != "/") realFolder += '/';
    return realFile.size() > realFolder.size() && realFile.compare(0, realFolder.size(), realFolder) == 0;
}
