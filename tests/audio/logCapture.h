#pragma once
// Installs a logger as g_logger whose lines a test can read. The dispatcher
// is not started: lines() queues the stop message and runs the dispatcher on
// the test's thread, which hands over everything logged so far.

#include <memory>
#include <string>
#include <vector>

#include "support/logger.h"

namespace pcmtest {

class logCapture {
public:
    logCapture() : m_logger(new Tthread<WEX_logger::logger>) {
        m_logger->addElement(new element(m_lines));
        m_previous = g_logger;
        g_logger = m_logger.get();
    }
    ~logCapture() { g_logger = m_previous; }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Every line so far as the type letter, a space and the text.
    const std::vector<std::string>& lines() {
        m_logger->log(loggerStopMessage());
        m_logger->run();
        return m_lines;
    }
    bool contains(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    std::size_t countStartingWith(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    void clear() {
        lines();
        m_lines.clear();
    }

private:
    class element : public WEX_logger::logger_element {
    public:
        explicit element(std::vector<std::string>& into) : m_into(into) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override {
            auto it = m.fields().find(uniString::utf8("msg"));
            const std::string text = it == m.fields().end() ? std::string()
                                                            : std::string(it->second.begin(), it->second.end());
            m_into.push_back(std::string(1, m.type()) + " " + text);
        }

    private:
        std::vector<std::string>& m_into;
    };

    std::vector<std::string> m_lines;
    std::unique_ptr<Tthread<WEX_logger::logger>> m_logger;
    Tthread<WEX_logger::logger>* m_previous = nullptr;
};

} // namespace pcmtest
