#pragma once
// Helpers of the logger tests: an element that keeps what it receives, a
// running global logger for one scope, a temporary folder and a redirection
// of a standard descriptor into a file. Failures stay visible on standard
// error while a logger runs (common/logCapture.h).

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logCapture.h"
#include "common/tempDir.h"
#include "support/logger.h"

namespace loggerTest {

struct received {
    char type;
    std::string text;  // the "msg" field
    std::string line;  // the element's line for it
    pthread_t thread;
};

// Keeps every message; counts its other calls. The counters outlive it.
struct elementCounts {
    int attach = 0, detach = 0, rotate = 0, logError = 0, destroyed = 0;
};

class memoryElement : public WEX_logger::logger_element {
public:
    explicit memoryElement(elementCounts* counts = nullptr) : m_counts(counts ? counts : &m_ownCounts) {}
    ~memoryElement() override { ++m_counts->destroyed; }

    void attach() override { ++m_counts->attach; }
    void detach() override { ++m_counts->detach; }
    void rotate() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_counts->rotate;
        m_order.push_back("rotate");
    }
    void log(const WEX_logger::message& m) override {
        std::lock_guard<std::mutex> g(m_lock);
        const std::string text = testLog::messageText(m);
        m_messages.push_back({m.type(), text, WEX_logger::lineText(m).toStdString(), pthread_self()});
        m_order.push_back("log");
        if (!m_throwOn.empty() && text == m_throwOn) throw std::runtime_error("memoryElement failed on " + text);
    }
    void logError(const WEX_logger::message& m) noexcept override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_counts->logError;
        }
        logger_element::logError(m);
    }

    std::vector<received> messages() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_messages;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> t;
        for (const auto& r : messages()) t.push_back(r.text);
        return t;
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_order;
    }
    std::string m_throwOn;  // set before the dispatcher runs

private:
    elementCounts m_ownCounts;
    elementCounts* m_counts;
    std::mutex m_lock;
    std::vector<received> m_messages;
    std::vector<std::string> m_order;
};

// g_logger for one scope, with a memory element, its dispatcher running.
class globalLogger {
public:
    globalLogger() {
        m_element = new memoryElement();
        m_logger.addElement(m_element);
        g_logger = &m_logger;
        m_logger.start();
    }
    ~globalLogger() { stop(); g_logger = nullptr; }
    // Writes everything queued so far; the element may be read afterwards.
    void stop() {
        if (!m_logger.running()) return;
        m_logger.log(loggerStopMessage());
        m_logger.join();
    }
    memoryElement& element() { return *m_element; }
    Tthread<WEX_logger::logger>& get() { return m_logger; }

private:
    Tthread<WEX_logger::logger> m_logger;
    memoryElement* m_element;
};

using testFiles::tempDir;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Points descriptor fd (1 or 2) at a file until destroyed or restored.
class redirect {
public:
    redirect(int fd, const std::string& target) : m_fd(fd) {
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    ~redirect() { restore(); }
    void restore() {
        if (m_saved < 0) return;
        std::fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    int m_fd;
    int m_saved;
};

} // namespace loggerTest
