#pragma once
// A fresh folder under /tmp for one test (or one test suite), removed with
// everything in it when the object goes; and the names a folder holds.

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testFiles {

class tempDir {
public:
    // Throws when no folder can be made: a test must never fall back to a
    // shared folder that its clean-up would empty.
    tempDir() {
        char pattern[] = "/tmp/vt_test_XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("tempDir mkdtemp failed");
        m_path = pattern;
    }
    ~tempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The names in a folder but "." and "..", sorted; none for a folder that cannot be read.
inline std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace testFiles
