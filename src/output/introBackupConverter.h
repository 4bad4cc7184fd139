#pragma once
// The special-file converter (intro and backup files for version-2.1
// servers), in its first form: the version-2 broadcasters that receive such
// files are not built yet, so a convert request only says that the feature is
// not available. The thread takes requests in order until the stop request,
// as the real converter will; the main body starts, feeds and stops it.
//
// Run as Tthread<specialFileConverter>.

#include <deque>
#include <vector>

#include "config/configRecords.h"
#include "support/sync.h"
#include "support/uniString.h"
#include "support/wakeSignal.h"

struct specialFileRequest {
    int action = 0;  // 1 convert (an empty file clears the servers' file), 0 stop
    uniString::utf8 file;
    int type = 0;  // 0 backup file, 1 intro file
};

// "backup", "intro", or "unknown".
const char* specialFileTypeName(int type) noexcept;

class specialFileConverter {
public:
    explicit specialFileConverter(const std::vector<endpointConfig>& endpoints);
    virtual ~specialFileConverter() = default;
    specialFileConverter(const specialFileConverter&) = delete;
    specialFileConverter& operator=(const specialFileConverter&) = delete;

    // Main thread: queues the request and wakes the thread.
    void post(const specialFileRequest& request);
    // The thread body: requests in order until a stop request or the stop
    // flag (tested every 100 ms while the queue is empty).
    int operator()();

private:
    bool processRequest(const specialFileRequest& request);

    std::vector<endpointConfig> m_endpoints;
    WEX_namespace::mutex m_lock;  // guards m_requests
    wakeSignal m_wake;  // a request posted, or the stop flag
    std::deque<specialFileRequest> m_requests;
};
