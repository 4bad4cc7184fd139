#include "support/fileUtils.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <stdexcept>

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
    return path && ::stat(path, &st) == 0;
}
bool fileExists(const uniString::utf8& path) { return fileExists(pathBytes(path)); }
bool fileExists(const std::string& path) { return fileExists(path.c_str()); }

std::int32_t fileSize(const uniString::utf8& path) {
    struct stat st;
    if (::stat(pathBytes(path), &st) != 0) return 0;
    if (st.st_size < 0 || st.st_size > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(st.st_size);
}

int removeFile(const uniString::utf8& path) { return ::unlink(pathBytes(path)) == 0 ? 0 : -1; }

FILE* openFile(const uniString::utf8& path, const char* mode) { return ::fopen(pathBytes(path), mode); }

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
    if (!::getcwd(buf, sizeof buf)) throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string readWholeFile(const std::string& path) {
    if (path.empty()) throw std::runtime_error("File name is empty");
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    if (!in) throw std::runtime_error("Failed to open " + path);
    std::string content;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) content.append(buf, static_cast<std::size_t>(in.gcount()));
    // A read error (a directory opens but cannot be read) must not pass for
    // an empty file.
    if (in.bad()) throw std::runtime_error("Failed to read " + path);
    return content;
}

uniString::utf8 stripExtension(const uniString::utf8& name) {
    const auto dot = name.rfind('.');
    return dot == uniString::utf8::npos ? name : name.substr(0, dot);
}

uniString::utf8 fileExtension(const uniString::utf8& name) {
    const auto dot = name.rfind('.');
    return dot == uniString::utf8::npos ? uniString::utf8() : name.substr(dot + 1);
}
