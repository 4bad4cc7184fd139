/*
 * Carries messages from any thread to the log elements. The builders make a dated message, log
 * queues a copy under m_queueLock, and run takes messages out one by one and passes each to
 * dispatch. The element list has no lock of its own, so it may change only while the dispatcher is
 * stopped. Stop and rotate travel through the same queue as text and so take effect in their turn.
 */
#include "support/logger.h"

#include "support/printfOverride.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <exception>

Tthread<WEX_logger::logger>* g_logger = nullptr;

namespace WEX_logger {

uniString::utf8 currentDateText() {
    const time_t now = time(nullptr);
    struct tm local;
    char text[64];
    if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        text[0] = '\0';
    return uniString::utf8(text);
}

// The date is taken when the message is built, so time spent in the queue does not shift it.
message::message(int type, const fieldMap& fields) : m_type(type), m_date(currentDateText()), m_fields(fields) {}

// logMsgInfo("ready") gives the date, a TAB, "I", a TAB, "msg:ready" and a line feed.
uniString::utf8 lineText(const message& m) {
    uniString::utf8 line(m.date());
    line += '\t';
    line += m.type();
    for (const auto& field : m.fields()) {
        if (field.first.empty()) continue;
        line += '\t';
        line += field.first;
        line += ':';
        line += field.second;
    }
    line += '\n';
    return line;
}

void logger_element::logError(const message& m) noexcept {
    try {
        log(m);
    } catch (...) {
        // The element cannot write even its own failure; nothing is left to tell.
    }
}

logger::~logger() {
    m_queue.clear();
    for (logger_element* element : m_elements) {
        // Caught per element, so one failing detach does not keep the others from being detached
        // and deleted.
        try {
            element->detach();
        } catch (...) {
        }
        delete element;
    }
    m_elements.clear();
}

void logger::log(const message& m) {
    // The same lock covers nextMessage's test for an empty queue, so a signal cannot fall between
    // that test and its wait.
    stackLock guard(m_queueLock);
    m_queue.push_back(m);
    m_queueCond.signal();
}

void logger::addElement(logger_element* element) {
    m_elements.reserve(m_elements.size() + 1); // so that nothing can fail after attach
    element->attach();
    m_elements.push_back(element);
}

void logger::removeElement(logger_element* element) {
    for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
        if (*it != element) continue;
        // Taken out before detach, so that an element whose detach throws is no longer in the
        // list. An element that is not found is left untouched.
        m_elements.erase(it);
        element->detach();
        return;
    }
}

message logger::nextMessage() {
    stackLock guard(m_queueLock);
    // The wait is woken by log; the time-out only keeps it from being unbounded.
    while (m_queue.empty()) (void)m_queueCond.timedWait(m_queueLock, 1000);
    // Copied before it is popped, as pop_front destroys the original. The lock ends with this
    // function, so elements write without holding up threads that log.
    message m(m_queue.front());
    m_queue.pop_front();
    return m;
}

bool logger::dispatch(const message& m) {
    if (m.isStop()) return false;
    for (logger_element* element : m_elements) {
        try {
            if (m.isRotate())
                element->rotate();
            else
                element->log(m);
        } catch (const std::exception& e) {
            const message failure = logMsgError(uniString::utf8(e.what()));
            // The failure goes straight to the elements, not into the queue, so a failing element
            // cannot feed the queue without end. With elements A, B and C and a throw in B, all
            // three get the failure, then C still gets the original message.
            for (logger_element* each : m_elements) each->logError(failure);
        }
    }
    return true;
}

int logger::run() {
    try {
        while (dispatch(nextMessage())) {
        }
        return 0;
    } catch (...) {
        // Reached by what dispatch does not catch, such as an exception not derived from
        // std::exception.
        return -1;
    }
}

} // namespace WEX_logger

namespace {

WEX_logger::message textMessage(int type, const uniString::utf8& text) {
    WEX_logger::message::fieldMap fields;
    fields[uniString::utf8("msg")] = text;
    return WEX_logger::message(type, fields);
}

void logFormatted(WEX_logger::message (*builder)(const uniString::utf8&), const char* format, va_list args) {
    char text[1024];
    // A negative result is a formatting error and nothing is logged. A result of 1024 or more only
    // means the text was cut, and it is logged all the same.
    if (vsnprintf(text, sizeof text, format, args) < 0) return;
    if (g_logger) g_logger->log(builder(uniString::utf8(text)));
}

} // namespace

// The letters' codes are far above 1, so a text message can never be taken for stop (0) or rotate
// (1).
WEX_logger::message logMsgError(const uniString::utf8& text) { return textMessage('E', text); }
WEX_logger::message logMsgWarning(const uniString::utf8& text) { return textMessage('W', text); }
WEX_logger::message logMsgInfo(const uniString::utf8& text) { return textMessage('I', text); }
WEX_logger::message logMsgDebug(const uniString::utf8& text) { return textMessage('D', text); }

WEX_logger::message loggerStopMessage() { return WEX_logger::message(0); }
WEX_logger::message loggerRotateMessage() { return WEX_logger::message(1); }

extern "C" int vt_log_printed_text(const char* text) {
    try {
        // Read once, so the test and the call use the same pointer. The result is 1 when the text
        // was queued, else 0.
        Tthread<WEX_logger::logger>* target = g_logger;
        if (!target) return 0;
        target->log(logMsgInfo(uniString::utf8(text)));
        return 1;
    } catch (...) {
        return 0;  // C callers cannot take an exception; the text is printed instead
    }
}

void logInfoFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A variable argument list cannot be forwarded as such, so the three wrappers pass a va_list
    // to the shared function.
    logFormatted(&logMsgInfo, format, args);
    va_end(args);
}

void logErrorFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatted(&logMsgError, format, args);
    va_end(args);
}

void logWarningFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatted(&logMsgWarning, format, args);
    va_end(args);
}
