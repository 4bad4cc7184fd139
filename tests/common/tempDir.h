#pragma once
// A fresh folder under /tmp for one test (or one test suite), removed with
// everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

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

} // namespace testFiles
