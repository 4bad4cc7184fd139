/*
 * Test fixture that gives each test its own new folder and helpers to write, read and name files
 * in it. SetUp makes the folder before the test body runs, and TearDown deletes it with its
 * contents, ignoring errors.
 */
#pragma once
// A temporary folder per test for configuration files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class configFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array, and it
        // holds the real folder name afterwards.
        char pattern[] = "/tmp/vt_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken rights away from the folder; without the owner's rights its
        // entries could not be deleted.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
    // Writes the file (bytes as given) and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};
