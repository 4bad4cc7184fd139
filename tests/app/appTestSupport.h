#pragma once
// Helpers of the application tests: a temporary folder with configuration
// files, the log lines of a memory element and waits for them.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/loggerTestUtil.h"

namespace appTest {

const int kWaitMs = 30000; // generous: sanitizer runs are slow

// Polls until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

inline std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = loggerTest::readFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The "msg" texts of the lines of a log file, in order.
inline std::vector<std::string> fileTexts(const std::string& path) {
    std::vector<std::string> texts;
    for (const auto& line : fileLines(path)) {
        const std::size_t at = line.find("\tmsg:");
        texts.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return texts;
}

// A temporary folder; the configuration is reset when the test ends so that
// the next one starts from the defaults.
class configTest : public ::testing::Test {
protected:
    void TearDown() override { g_config.reset(); }
    std::string writeConfig(const std::string& name, const std::string& text) {
        const std::string path = m_dir.file(name);
        loggerTest::writeFile(path, text);
        return path;
    }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    loggerTest::tempDir m_dir;
};

} // namespace appTest
