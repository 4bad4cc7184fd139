#pragma once
// The one logger of the program. Any thread builds a message with a builder
// (logMsgError/Warning/Info/Debug) and queues a copy with
// g_logger->log(...); one dispatcher thread hands each message, in queue
// order, to every element. A message logged while g_logger is null is dropped.

#include <deque>
#include <map>
#include <vector>

#include "support/sync.h"
#include "support/thread.h"
#include "support/uniString.h"

namespace WEX_logger {

class message {
public:
    typedef std::map<uniString::utf8, uniString::utf8> fieldMap;  // ordered byte-wise by key

    // 'E', 'W', 'I', 'D'; 0 stops the dispatcher, 1 rotates. Dated now (local time).
    explicit message(int type, const fieldMap& fields = fieldMap());

    char type() const noexcept { return static_cast<char>(m_type); }
    const uniString::utf8& date() const noexcept { return m_date; }
    const fieldMap& fields() const noexcept { return m_fields; }
    bool isStop() const noexcept { return m_type == 0; }
    bool isRotate() const noexcept { return m_type == 1; }

private:
    int m_type;
    uniString::utf8 m_date;
    fieldMap m_fields;
};

// The local date and time as "%Y-%m-%d %H:%M:%S".
uniString::utf8 currentDateText();

// The date, a TAB and the type letter, then per field with a non-empty key
// a TAB, the key, ":" and the value, then a line feed.
uniString::utf8 lineText(const message& m);

// A sink of the logger. Every operation runs on the dispatcher thread, or on
// the owner's thread while the dispatcher is stopped.
class logger_element {
public:
    virtual void attach() = 0;  // joins a logger
    virtual void log(const message& m) = 0;  // may throw
    // A failure of the logger itself; writes it with log and swallows what that throws.
    virtual void logError(const message& m) noexcept;
    virtual void detach() = 0;  // leaves its logger, or the logger is destroyed
    virtual void rotate() {}    // starts a new log generation
    virtual ~logger_element() = default;
};

// Run as Tthread<logger>: start() runs the dispatcher; it ends on the stop
// message, after everything queued before it, and may be started again.
class logger {
public:
    logger() = default;
    // Destroys the queued messages, detaches and destroys the elements. The
    // owner queues the stop message and joins the thread before.
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Any thread, also from inside an element: appends a copy to the queue.
    void log(const message& m);

    // Only while the dispatcher is stopped. addElement attaches and takes
    // ownership (not taken when attach throws); removeElement detaches and
    // gives it back to the caller.
    void addElement(logger_element* element);
    void removeElement(logger_element* element);
    const std::vector<logger_element*>& elements() const noexcept { return m_elements; }

    // The dispatcher: 0 after a stop message, -1 when anything but a
    // std::exception of an element ended it.
    int run();
    int operator()() { return run(); }

private:
    message nextMessage();
    bool dispatch(const message& m);  // false on the stop message

    std::vector<logger_element*> m_elements;
    WEX_namespace::mutex m_queueLock;  // a leaf lock
    conditionVariable m_queueCond;
    std::deque<message> m_queue;
};

} // namespace WEX_logger

// The logger of the current service pass; null while none exists.
extern Tthread<WEX_logger::logger>* g_logger;

WEX_logger::message logMsgError(const uniString::utf8& text);
WEX_logger::message logMsgWarning(const uniString::utf8& text);
WEX_logger::message logMsgInfo(const uniString::utf8& text);
WEX_logger::message logMsgDebug(const uniString::utf8& text);

WEX_logger::message loggerStopMessage();    // type 0, no fields
WEX_logger::message loggerRotateMessage();  // type 1, no fields

// printf-style: formatted into 1024 bytes (longer text cut to 1023) and logged
// through g_logger.
void logInfoFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarningFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
