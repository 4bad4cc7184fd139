#pragma once
// The admin API's log element: keeps the latest log records for the API's
// log view and counts the older ones it dropped.

#include <cstddef>
#include <deque>
#include <vector>

#include "support/logger.h"
#include "support/sync.h"

class apiLogger_element final : public WEX_logger::logger_element {
public:
    static constexpr std::size_t kKeptRecords = 100;

    apiLogger_element() = default;
    // Clears g_apiLogger when it points here, so that the API never reads a
    // destroyed element.
    ~apiLogger_element() override;
    apiLogger_element(const apiLogger_element&) = delete;
    apiLogger_element& operator=(const apiLogger_element&) = delete;

    void attach() override {}
    // The logger's dispatcher thread: keeps a copy, dropping the oldest past 100.
    void log(const WEX_logger::message& m) override;
    void detach() override {}

    // The main thread: replaces out with the kept records, oldest first, and
    // empties the element; when records were dropped since the last take, a
    // warning "N messages skipped." follows them.
    void takeMessages(std::vector<WEX_logger::message>& out);

private:
    WEX_namespace::mutex m_lock; // guards the two below
    std::deque<WEX_logger::message> m_records;
    int m_skipped = 0;
};

// The element of the running logger; null until the service sets up its log
// elements. Read and replaced on the main thread only.
extern apiLogger_element* g_apiLogger;

// Creates the element, points g_apiLogger at it and adds it to g_logger
// (while its thread is stopped). A failure leaves g_apiLogger null.
void addApiLogElement();
