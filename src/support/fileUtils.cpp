/*
 * Wraps the system's file calls for the rest of the program and reports failure in one of three
 * ways: a plain value (false, 0, -1, null or an empty list), an openedFile that carries the error
 * and its reason, or a std::runtime_error. The utf8 overloads pass their bytes on through
 * pathBytes, with no conversion. Nothing is kept between calls, so they can come in any order;
 * only readLimitedLine depends on the position of the stream it is given.
 */
#include "support/fileUtils.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

static const char* pathBytes(const uniString::utf8& path) { return reinterpret_cast<const char*>(path.c_str()); }

static bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool fileExistsByGlob(const std::string& pattern) {
    glob_t g;
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    ::globfree(&g);
    return rc == 0;
}

std::vector<std::string> listFiles(const std::string& pattern) {
    std::vector<std::string> result;
    if (pattern.empty()) return result;
    std::string p = pattern;
    // Make a relative pattern explicitly relative, so the names it yields can
    // never be mistaken for options or absolute paths.
    if (!(startsWith(p, "/") || startsWith(p, "\\\\") || startsWith(p, "./") || startsWith(p, "../")))
        p = "./" + p;
    glob_t g;
    if (::glob(p.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) result.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return result;
}

bool fileExists(const char* path) {
    struct stat st;
    // The null test comes first, so a null path counts as missing. stat follows symbolic links, so
    // a link whose target is gone counts as missing too.
    return path && ::stat(path, &st) == 0;
}
bool fileExists(const uniString::utf8& path) { return fileExists(pathBytes(path)); }
bool fileExists(const std::string& path) { return fileExists(path.c_str()); }

std::int32_t fileSize(const uniString::utf8& path) {
    struct stat st;
    if (::stat(pathBytes(path), &st) != 0) return 0;
    // The result is signed 32-bit, so 2147483647 is the largest size reported; one byte more gives
    // 0, which a caller cannot tell from an empty file.
    if (st.st_size < 0 || st.st_size > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(st.st_size);
}

int removeFile(const uniString::utf8& path) { return ::unlink(pathBytes(path)) == 0 ? 0 : -1; }

// "e" opens the descriptor with O_CLOEXEC, so commands we start do not inherit it.
FILE* openFile(const uniString::utf8& path, const char* mode) {
    const std::string withCloexec = std::string(mode ? mode : "") + "e";
    return ::fopen(pathBytes(path), withCloexec.c_str());
}

void fileCloser::operator()(std::FILE* file) const noexcept {
    if (file) std::fclose(file);
}

openedFile openRegularFile(const uniString::utf8& path, std::uint64_t maxBytes) {
    openedFile out;
    // Every refusal returns through here. It fills in the error and reason and moves out, since a
    // unique_ptr member makes openedFile impossible to copy.
    auto refuse = [&out](int error, const std::string& why) {
        out.error = error;
        out.why = why;
        return std::move(out);
    };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(pathBytes(path), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // errno is saved at once, because building the text may change it.
        const int error = errno;
        return refuse(error, std::strerror(error));
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the very file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return refuse(error, std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // st is a local copy, so it can still be examined after the close.
        if (S_ISDIR(st.st_mode)) return refuse(EISDIR, std::strerror(EISDIR));
        return refuse(EINVAL, "not a regular file");
    }
    // A file of exactly maxBytes passes. This is the size at opening; a file that grows later is
    // not limited by it.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return refuse(EFBIG, "larger than " + std::to_string(maxBytes) + " bytes");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was needed only for the open itself, so it is cleared again before the stream
    // reads.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes it. When fdopen fails the
    // descriptor is still ours, hence the close below.
    out.file.reset(::fdopen(fd, "rb"));
    if (!out.file) {
        const int error = errno;
        ::close(fd);
        return refuse(error, std::strerror(error));
    }
    return out;
}

// The first byte is read apart from the loop, to tell an empty line (true, empty text) from the
// end of the file (false). A last line without a line feed still gives true. The unlocked reads
// need a stream that no other thread uses meanwhile.
bool readLimitedLine(std::FILE* file, std::size_t maxBytes, std::string& text, bool& tooLong) {
    text.clear();
    tooLong = false;
    int c = getc_unlocked(file);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc_unlocked(file)) {
        if (tooLong) continue;
        // Tested before the byte is added: with maxBytes 5, "hello" is kept, while the sixth byte
        // of "hello!" empties text, and the rest is skipped up to the line feed.
        if (text.size() == maxBytes) {
            tooLong = true;
            text.clear();
            continue;
        }
        text.push_back(static_cast<char>(c));
    }
    return true;
}

bool toForwardSlashes(uniString::utf8& path) {
    bool replaced = false;
    for (auto& b : path) {
        if (b == '\\') {
            b = '/';
            replaced = true;
        }
    }
    return replaced;
}

std::string currentWorkingDirectory() {
    char buf[2047];
    // getcwd fails when the path and its NUL do not fit the buffer, so a longer directory throws
    // and is never cut short.
    if (!::getcwd(buf, sizeof buf)) throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    // The root directory is already "/" and must not become "//".
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string readWholeFile(const std::string& path) {
    if (path.empty()) throw std::runtime_error("File name is empty");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Failed to open " + path);
    std::string content;
    char buf[65536];
    for (;;) {
        // Reading goes on until read returns 0 instead of relying on a size from stat, which is 0
        // for many files under /proc.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        ::close(fd);
        // A read error (a directory opens but cannot be read) must not pass
        // for an empty file.
        if (n < 0) throw std::runtime_error("Failed to read " + path);
        return content;
    }
}

// "a.tar.gz" gives "a.tar", and ".profile" gives an empty name.
uniString::utf8 stripExtension(const uniString::utf8& name) {
    const auto dot = name.rfind('.');
    return dot == uniString::utf8::npos ? name : name.substr(0, dot);
}

// "a.tar.gz" gives "gz". "name." and "name" both give an empty text.
uniString::utf8 fileExtension(const uniString::utf8& name) {
    const auto dot = name.rfind('.');
    return dot == uniString::utf8::npos ? uniString::utf8() : name.substr(dot + 1);
}
