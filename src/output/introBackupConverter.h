#pragma once
// The special-file converter: the intro and backup files (options
// serverintrofile, serverbackupfile) encoded for every version-2.1 endpoint
// as that endpoint streams (its rate, channels, encoder and bit rate) and
// handed to the endpoint's broadcaster, which uploads them to its server. One
// decoding pass per request feeds every endpoint; an empty file name asks the
// servers to forget their file of that type instead. The thread takes the
// requests in order until the stop request or the stop flag; a conversion
// under way ends at either and removes its temporary files.
//
// Run as Tthread<specialFileConverter>.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "config/configRecords.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/uniString.h"
#include "support/wakeSignal.h"

class baseBroadcaster;

struct specialFileRequest {
    int action = 0;  // 1 convert (an empty file clears the servers' file), 0 stop
    uniString::utf8 file;
    int type = 0;  // 0 backup file, 1 intro file
};

// Where the converted files go: the broadcaster of an endpoint, by the
// endpoint's position in the converter's list.
class specialFileTargets {
public:
    virtual ~specialFileTargets() = default;
    // Converter thread; null when that endpoint has no broadcaster running.
    virtual baseBroadcaster* broadcasterOf(std::size_t endpointIndex) = 0;
};

class specialFileConverter {
public:
    // The broadcasters of g_sourceAndEndpointManager, started from the same
    // endpoint list.
    explicit specialFileConverter(const std::vector<endpointConfig>& endpoints);
    // The given targets, which must outlive the thread.
    specialFileConverter(const std::vector<endpointConfig>& endpoints, specialFileTargets& targets);
    virtual ~specialFileConverter();
    specialFileConverter(const specialFileConverter&) = delete;
    specialFileConverter& operator=(const specialFileConverter&) = delete;

    // Main thread: queues the request and wakes the thread.
    void post(const specialFileRequest& request);
    // The thread body: requests in order until a stop request or the stop flag.
    int operator()();

    class conversion;

private:
    bool processRequest(const specialFileRequest& request);
    void convert(const uniString::utf8& file, int type);
    void clear(int type);
    bool anyVersion21() const noexcept;
    // The stop flag, or a stop request waiting behind the request under way.
    bool stopping() const noexcept { return stopFlag() || m_stopPosted.load(); }

    std::vector<endpointConfig> m_endpoints;
    std::unique_ptr<specialFileTargets> m_ownTargets;
    specialFileTargets& m_targets;
    WEX_namespace::mutex m_lock;  // guards m_requests
    wakeSignal m_wake;  // a request posted, or the stop flag
    std::deque<specialFileRequest> m_requests;
    std::atomic<bool> m_stopPosted{false};
};
