#pragma once
// What the tests share for reading the log: testLog::capture installs a logger
// of its own as g_logger for one scope and keeps the type letter and "msg"
// text of every message. Its dispatcher never runs on a thread of its own:
// each read queues the stop message and runs it on the calling thread, which
// hands over everything logged so far, from any thread.
//
// Including this header also installs stderrFailurePrinter: GoogleTest
// reports through printf, which the program's own printf sends into g_logger
// while a capture (or any logger) holds it.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/logger.h"

namespace testLog {

// Repeats every failure on standard error, which no override touches, while
// g_logger is set.
class stderrFailurePrinter : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (r.failed() && g_logger)
            std::fprintf(stderr, "%s:%d: Failure (repeated while a logger runs)\n%s\n",
                         r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
};
inline const bool stderrFailurePrinterInstalled =
    (::testing::UnitTest::GetInstance()->listeners().Append(new stderrFailurePrinter), true);

// The "msg" field of a message, empty when it has none.
inline std::string messageText(const WEX_logger::message& m) {
    const auto it = m.fields().find(uniString::utf8("msg"));
    return it == m.fields().end() ? std::string() : it->second.toStdString();
}

typedef std::pair<char, std::string> logLine;  // type letter, "msg" text
typedef std::vector<logLine> logLines;

class capture {
public:
    capture() : m_logger(new Tthread<WEX_logger::logger>), m_previous(g_logger) {
        m_logger->addElement(new keeper(*this));
        g_logger = m_logger.get();
    }
    ~capture() { g_logger = m_previous; }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Hands everything logged so far to the kept lines.
    void flush() {
        std::lock_guard<std::mutex> guard(m_dispatchLock);
        m_logger->log(loggerStopMessage());
        m_logger->run();
    }

    // Every line so far, in order.
    logLines entries() {
        flush();
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // The lines logged since the last take (or clear), in order.
    logLines take() {
        flush();
        std::lock_guard<std::mutex> guard(m_lock);
        logLines out;
        out.swap(m_lines);
        return out;
    }
    void clear() { (void)take(); }

    // Every line so far as the type letter, a space and the text.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const logLine& l : entries()) out.push_back(std::string(1, l.first) + " " + l.second);
        return out;
    }
    // A line exactly as lines() gives it.
    bool contains(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }
    // A line of that type whose text contains part.
    bool contains(char type, const std::string& part) {
        for (const logLine& l : entries())
            if (l.first == type && l.second.find(part) != std::string::npos) return true;
        return false;
    }
    // Lines, as lines() gives them, that begin with prefix.
    std::size_t countStartingWith(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    // Lines, as lines() gives them, whose text (after the type letter) begins
    // with prefix, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const logLine& l : entries())
            if (l.second.compare(0, prefix.size(), prefix) == 0) out.push_back(std::string(1, l.first) + " " + l.second);
        return out;
    }
    // The lines whose text begins with prefix, of that type letter (any for
    // 0), and the events they stand for: each line itself and the
    // " (N more in the last second)" it carries.
    std::pair<std::size_t, std::size_t> linesAndEvents(const std::string& prefix, char type = 0) {
        std::size_t lines = 0, events = 0;
        for (const logLine& l : entries()) {
            if ((type != 0 && l.first != type) || l.second.compare(0, prefix.size(), prefix) != 0) continue;
            ++lines;
            ++events;
            const std::size_t open = l.second.rfind(" (");
            if (open != std::string::npos && l.second.find(" more in the last second)", open) != std::string::npos)
                events += std::stoul(l.second.substr(open + 2));
        }
        return {lines, events};
    }
    // Lines of any type whose text contains part.
    std::size_t count(const std::string& part) {
        std::size_t n = 0;
        for (const logLine& l : entries())
            if (l.second.find(part) != std::string::npos) ++n;
        return n;
    }
    // True once a line whose text contains part has been logged (from any
    // thread), at most `seconds` from now.
    bool waitFor(const std::string& part, double seconds = 60.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (count(part) > 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    class keeper : public WEX_logger::logger_element {
    public:
        explicit keeper(capture& owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override {
            logLine l(m.type(), messageText(m));
            std::lock_guard<std::mutex> guard(m_owner.m_lock);
            m_owner.m_lines.push_back(std::move(l));
        }

    private:
        capture& m_owner;
    };

    std::mutex m_lock;          // m_lines
    std::mutex m_dispatchLock;  // one thread runs the dispatcher at a time
    logLines m_lines;
    // Declared last: its elements reach back into the members above.
    std::unique_ptr<Tthread<WEX_logger::logger>> m_logger;
    Tthread<WEX_logger::logger>* m_previous;
};

} // namespace testLog
