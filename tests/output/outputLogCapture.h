#pragma once
// Catches what the code under test logs, like tests/audio/testLogCapture.h,
// and passes on what is not a log line of the program: while a capture runs,
// the program's printf (and with it every gtest message) lands in the logger,
// so those texts are written to standard error to keep failures visible.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/logger.h"

namespace outtest {

struct logLine {
    char type;
    std::string text;
};

class logCapture {
public:
    logCapture() : m_logger(new Tthread<WEX_logger::logger>), m_previous(g_logger)
    {
        m_logger->addElement(new keeper(*this));
        m_logger->start();
        g_logger = m_logger;
    }
    ~logCapture()
    {
        g_logger = m_previous;
        m_logger->log(loggerStopMessage());
        m_logger->join();
        delete m_logger;
    }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    void flush()
    {
        const std::string marker = "logCapture flush " + std::to_string(++m_flushes);
        m_logger->log(logMsgDebug(uniString::utf8(marker)));
        waitFor(marker, 60.0);
    }
    bool waitFor(const std::string& text, double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (count(text) > 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Lines of that type containing the text, after a flush.
    bool contains(char type, const std::string& text)
    {
        flush();
        std::lock_guard<std::mutex> guard(m_lock);
        for (const logLine& l : m_lines)
            if (l.type == type && l.text.find(text) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::size_t n = 0;
        for (const logLine& l : m_lines)
            if (l.text.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<logLine> lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // The texts of the lines that begin with prefix, in order, each as its
    // type letter, a space and the text.
    std::vector<std::string> linesStartingWith(const std::string& prefix)
    {
        flush();
        std::vector<std::string> out;
        for (const logLine& l : lines())
            if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(std::string(1, l.type) + " " + l.text);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    class keeper : public WEX_logger::logger_element {
    public:
        explicit keeper(logCapture& owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override
        {
            const auto it = m.fields().find(uniString::utf8("msg"));
            const std::string text = it == m.fields().end() ? std::string() : it->second.toStdString();
            // Component lines begin with a tag such as "[STREAM]".
            const bool tagged = text.size() > 1 && text[0] == '[' && std::isupper(static_cast<unsigned char>(text[1]));
            if (!tagged && text.compare(0, 17, "logCapture flush ") != 0) std::fputs(text.c_str(), stderr);
            std::lock_guard<std::mutex> guard(m_owner.m_lock);
            m_owner.m_lines.push_back({m.type(), text});
        }

    private:
        logCapture& m_owner;
    };

    Tthread<WEX_logger::logger>* m_logger;
    Tthread<WEX_logger::logger>* m_previous;
    std::mutex m_lock;
    std::vector<logLine> m_lines;
    unsigned m_flushes = 0;
};

} // namespace outtest
