#pragma once
// Inside of the source-and-endpoint manager, shared with its tests.

#include <map>
#include <vector>

#include "audio/sharedFlags.h"
#include "audio/sourceSelector.h"
#include "audio/trackInfo.h"
#include "output/endpointRecord.h"
#include "output/sourceAndEndpointManager.h"
#include "support/sync.h"

class sourceAndEndpointManager::impl {
public:
    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    void start();
    void stop();
    void putMetadata(const trackInfo& info, const activeSource& source, bool addLatency);
    void replaySourceMetadata(const activeSource& source, bool addLatency, bool force,
                              const baseBroadcaster* onlyEndpoint = nullptr);
    void forgetSourceMetadata(const activeSource& source);
    void titlesToLiveAudio(const baseBroadcaster& endpoint);
    activeSource getActiveSource() const { return m_selector->current(); }
    unsigned broadcasterCount() const noexcept;
    baseBroadcaster& getBroadcaster(unsigned index);
    baseBroadcaster* endpointBroadcaster(std::size_t endpointIndex);
    // The record of the broadcaster of that index; throws as getBroadcaster.
    endpointRecord& broadcasterRecord(unsigned index);

    // Creates and starts the endpoint's encoder; settings that can make none
    // leave the record without one, with an error line, and give false.
    bool startEncoder(endpointRecord& record, unsigned n);
    // Fills the record of the version-1 endpoint of number n: its encoder,
    // title thread and stream thread, each started as it is created. Settings
    // that can make no encoder leave the record empty, with an error line.
    void startVersion1Endpoint(endpointRecord& record, unsigned n);
    // The same for a version-2 endpoint: its encoder and one broadcaster,
    // which is the record's stream thread and, seen as a metadata sink
    // without a thread of its own, its title part.
    void startVersion2Endpoint(endpointRecord& record, unsigned n);

    // Caller holds m_lock. With onlyEndpoint, the other endpoints are left out.
    void distributeMetadata(const trackInfo& info, const activeSource& source, bool addLatency,
                            const baseBroadcaster* onlyEndpoint = nullptr);

    // Set on the main thread before start, read by any thread after it.
    const sourceSelector m_captureOnly{g_captureActive, nullptr, nullptr};
    const sourceSelector* m_selector = &m_captureOnly;
    startGate* m_startGate = nullptr;

    WEX_namespace::mutex m_lock;  // guards the two fields below
    std::map<activeSource, trackInfo> m_sourceMetadata;
    activeSource m_currentSource;

    // One per configured endpoint, in endpoint order. Changed only by start
    // and stop on the main thread.
    std::vector<endpointRecord> m_endpoints;
};
