/*
 * Buffers recent log records between the logging thread and the API: log appends under the lock,
 * takeMessages drains under the same lock, and addApiLogElement installs the element in the
 * logger.
 */
#include "app/apiLogger.h"

#include <memory>
#include <stdexcept>
#include <string>

apiLogger_element* g_apiLogger = nullptr;

apiLogger_element::~apiLogger_element() {
    if (g_apiLogger == this) g_apiLogger = nullptr;
}

void apiLogger_element::log(const WEX_logger::message& m) {
    stackLock guard(m_lock);
    m_records.push_back(m);
    while (m_records.size() > kKeptRecords) {
        m_records.pop_front();
        ++m_skipped;
    }
}

void apiLogger_element::takeMessages(std::vector<WEX_logger::message>& out) {
    stackLock guard(m_lock);
    std::vector<WEX_logger::message> taken(m_records.begin(), m_records.end());
    if (m_skipped != 0)
        taken.push_back(logMsgWarning(uniString::utf8(std::to_string(m_skipped) + " messages skipped.")));
    // Copying is finished before anything is cleared, so an exception while building taken loses
    // no records.
    out.swap(taken);
    m_records.clear();
    m_skipped = 0;
}

void addApiLogElement() {
    if (!g_logger) throw std::logic_error("addApiLogElement No logger");
    std::unique_ptr<apiLogger_element> element(new apiLogger_element());
    g_apiLogger = element.get();
    g_logger->addElement(element.get()); // on failure the element goes, and g_apiLogger with it
    // Reached only when addElement did not throw; the element must then outlive this function.
    element.release();
}
