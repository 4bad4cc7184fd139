#pragma once
// Running the real audio tools from a test: a command's exit status and its
// standard output, and a file's bytes.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace toolRun {

struct result {
    int status = -1;  // the exit code, -1 when it did not exit normally
    std::string out;
};

inline result run(const std::string& command) {
    result r;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Standard error folded into the output, for tools that report there.
inline result runAll(const std::string& command) { return run("( " + command + " ) 2>&1"); }

inline std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many names a folder holds.
inline std::size_t entriesIn(const std::string& dir) {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

inline std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

} // namespace toolRun
