#pragma once
// Installs a logger as g_logger for one scope and hands a test the lines logged in
// it. The dispatcher never runs on a thread of its own: take() queues the stop
// message and runs it on the test's thread.

#include "support/logger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef std::pair<char, std::string> logLine;  // type letter, "msg" text

class logCapture {
public:
    logCapture() : m_logger(new Tthread<WEX_logger::logger>)
    {
        m_logger->addElement(new element(m_lines));
        m_previous = g_logger;
        g_logger = m_logger.get();
    }
    ~logCapture() { g_logger = m_previous; }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // The lines logged since the last take, in order.
    std::vector<logLine> take()
    {
        m_logger->log(loggerStopMessage());
        m_logger->run();
        std::vector<logLine> out;
        out.swap(m_lines);
        return out;
    }

private:
    class element : public WEX_logger::logger_element {
    public:
        explicit element(std::vector<logLine>& into) : m_into(into) {}
        void attach() override {}
        void detach() override {}
        void log(const WEX_logger::message& m) override
        {
            auto it = m.fields().find(uniString::utf8("msg"));
            m_into.emplace_back(m.type(), it == m.fields().end() ? std::string() : it->second.toStdString());
        }

    private:
        std::vector<logLine>& m_into;
    };

    std::vector<logLine> m_lines;
    std::unique_ptr<Tthread<WEX_logger::logger>> m_logger;
    Tthread<WEX_logger::logger>* m_previous = nullptr;
};
