/*
 * Collects log messages into a list that a test can compare. The constructor registers an element
 * with its own logger, starts that logger and points g_logger at it; each message the logger hands
 * over becomes one pair of type and "msg" text. Reading the list ends the capture, because the
 * logger is stopped and joined first.
 */
#pragma once
// Runs a global logger for one scope and keeps what it receives.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/logger.h"

class configLogCapture {
public:
    typedef std::vector<std::pair<char, std::string>> lines;

    configLogCapture() {
        m_logger.addElement(new element(*this));
        m_logger.start();
        g_logger = &m_logger;
    }
    ~configLogCapture() { stop(); }

    // Stops the logger; afterwards taken() holds everything logged before.
    lines taken() {
        stop();
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

private:
    class element : public WEX_logger::logger_element {
    public:
        explicit element(configLogCapture& owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override {
            // A message without a "msg" field is kept with an empty text, so the number of lines
            // still matches the messages received.
            auto it = m.fields().find(uniString::utf8("msg"));
            std::lock_guard<std::mutex> g(m_owner.m_lock);
            m_owner.m_lines.emplace_back(m.type(), it == m.fields().end() ? std::string()
                                                                        : std::string(it->second.begin(), it->second.end()));
        }

    private:
        configLogCapture& m_owner;
    };

    void stop() {
        // Both taken() and the destructor come here, so the second call must do nothing.
        if (!m_running)
            return;
        m_running = false;
        // Cleared first, so code that checks g_logger no longer finds this logger while it shuts
        // down; the stop message therefore goes straight to m_logger.
        g_logger = nullptr;
        m_logger.log(loggerStopMessage());
        m_logger.join();
    }

    std::mutex m_lock;
    lines m_lines;
    bool m_running = true;
    Tthread<WEX_logger::logger> m_logger;
};
