#pragma once
// Catches what the code under test logs: a logger of its own with one element that keeps every
// message, installed as g_logger for the life of the object.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/logger.h"

namespace testLog {

struct line {
    char type;
    std::string text;
};

class capture {
public:
    capture() : m_logger(new Tthread<WEX_logger::logger>), m_previous(g_logger)
    {
        m_logger->addElement(new keeper(*this));
        m_logger->start();
        g_logger = m_logger;
    }
    ~capture()
    {
        g_logger = m_previous;
        m_logger->log(loggerStopMessage());
        m_logger->join();
        delete m_logger;
    }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Waits until everything logged so far has reached the element.
    void flush()
    {
        const std::string marker = "testLog flush " + std::to_string(++m_flushes);
        m_logger->log(logMsgDebug(uniString::utf8(marker)));
        waitFor(marker);
    }

    // True once a message containing the text arrives (at most `seconds`).
    bool waitFor(const std::string& text, double seconds = 60.0)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (count(text) > 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Messages of this type containing the text, after a flush.
    bool contains(char type, const std::string& text)
    {
        flush();
        std::lock_guard<std::mutex> guard(m_lock);
        for (const line& l : m_lines)
            if (l.type == type && l.text.find(text) != std::string::npos) return true;
        return false;
    }

    // Messages containing the text received so far.
    size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const line& l : m_lines)
            if (l.text.find(text) != std::string::npos) ++n;
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

    std::vector<line> lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    class keeper : public WEX_logger::logger_element {
    public:
        explicit keeper(capture& owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override
        {
            const auto it = m.fields().find(uniString::utf8("msg"));
            const std::string text = it == m.fields().end() ? std::string() : std::string(it->second.begin(), it->second.end());
            std::lock_guard<std::mutex> guard(m_owner.m_lock);
            m_owner.m_lines.push_back({m.type(), text});
        }

    private:
        capture& m_owner;
    };

    Tthread<WEX_logger::logger>* m_logger;
    Tthread<WEX_logger::logger>* m_previous;
    std::mutex m_lock;
    std::vector<line> m_lines;
    unsigned m_flushes = 0;
};

} // namespace testLog
