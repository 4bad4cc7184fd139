#include "output/sourceAndEndpointManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/abstractEncoder.h"
#include "audio/decodedDataBuffer.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "output/baseBroadcaster.h"
#include "output/broadcastStallManager.h"
#include "output/hlx2Broadcaster.h"
#include "output/metadataSink.h"
#include "output/sourceAndEndpointManagerImpl.h"
#include "output/vantorMetadata.h"
#include "output/vantorStream.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"
#include "support/thread.h"

namespace {
inline constexpr logTag kManagerTag{"[SOURCEANDENDPOINTMANAGER]"};
const int kLowestBitRate = 8000;

// The milliseconds after now at which the endpoint's listeners hear a title
// handed to its sink now. Only the endpoint's own encoder counts: without one,
// no audio waits in a ring, and the sink's own bytes count at the configured
// bit rate when the endpoint has settings.
std::int64_t titleOffsetMs(const endpointRecord& r, const metadataSink::latencyInfo& latency, double xfade)
{
    if (r.m_encoder)
        return sendTimeOffsetMs(r.m_encoder->outputBuffer()->fill(), latency.first, r.m_encoder->bitRate(), xfade,
                                latency.second);
    if (r.m_config) return sendTimeOffsetMs(0, latency.first, r.m_config->bitrate, xfade, latency.second);
    return sendTimeOffsetMs(0, 0, kLowestBitRate, xfade, latency.second);
}

std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

sourceAndEndpointManager g_sourceAndEndpointManager;

std::int64_t sendTimeOffsetMs(unsigned bufferedBytes, int sinkBytes, int bitRate, double crossfadeSeconds,
                              double fudgeSeconds)
{
    const int bytesPerSecond = (bitRate < 8 ? 8 : bitRate) / 8;
    double seconds = (static_cast<double>(bufferedBytes) + static_cast<double>(sinkBytes)) /
                     static_cast<double>(bytesPerSecond);
    seconds += crossfadeSeconds;
    seconds += fudgeSeconds;
    return static_cast<std::int64_t>(seconds * 1000.0);
}

// --- facade ---

sourceAndEndpointManager::sourceAndEndpointManager() : m_impl(new impl) {}

sourceAndEndpointManager::~sourceAndEndpointManager()
{
    try {
        m_impl->stop();
    } catch (...) {
    }
}

void sourceAndEndpointManager::start() { m_impl->start(); }
void sourceAndEndpointManager::stop() { m_impl->stop(); }
void sourceAndEndpointManager::putMetadata(const trackInfo& info, const activeSource& source, bool addLatency)
{
    m_impl->putMetadata(info, source, addLatency);
}
void sourceAndEndpointManager::replaySourceMetadata(const activeSource& source, bool addLatency, bool force)
{
    m_impl->replaySourceMetadata(source, addLatency, force);
}
void sourceAndEndpointManager::replayToEndpoint(const activeSource& source, const baseBroadcaster& endpoint)
{
    m_impl->replaySourceMetadata(source, false, true, &endpoint);
}
void sourceAndEndpointManager::forgetSourceMetadata(const activeSource& source)
{
    m_impl->forgetSourceMetadata(source);
}
activeSource sourceAndEndpointManager::getActiveSource() { return m_impl->getActiveSource(); }
void sourceAndEndpointManager::titlesToLiveAudio(const baseBroadcaster& endpoint)
{
    m_impl->titlesToLiveAudio(endpoint);
}
void sourceAndEndpointManager::setSourceSelector(const sourceSelector* selector)
{
    m_impl->m_selector = selector ? selector : &m_impl->m_captureOnly;
}
void sourceAndEndpointManager::setStartGate(startGate* gate) { m_impl->m_startGate = gate; }
void sourceAndEndpointManager::setTimedContent(bool timed)
{
    if (g_broadcastStallManager) g_broadcastStallManager->setTimedContent(timed);
}
unsigned sourceAndEndpointManager::broadcasterCount() { return m_impl->broadcasterCount(); }
baseBroadcaster& sourceAndEndpointManager::getBroadcaster(unsigned index) { return m_impl->getBroadcaster(index); }
std::string sourceAndEndpointManager::broadcasterName(unsigned index)
{
    const endpointRecord& record = m_impl->broadcasterRecord(index);
    return record.m_config ? record.m_config->name : std::string();
}

baseBroadcaster* sourceAndEndpointManager::endpointBroadcaster(std::size_t endpointIndex)
{
    return m_impl->endpointBroadcaster(endpointIndex);
}

// --- implementation ---

void sourceAndEndpointManager::impl::start()
{
    {
        stackLock guard(m_lock);
        m_sourceMetadata.clear();
        m_currentSource = activeSource();
    }
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);

    unsigned n = 1;
    for (const endpointConfig& e : endpoints) {
        const unsigned number = n++;
        // The record comes first, so that stop finds whatever was started
        // when a later step throws.
        m_endpoints.emplace_back();
        endpointRecord& record = m_endpoints.back();
        record.m_config.reset(new endpointConfig(e));
        if (e.outprotocol == serverProtocol_v2 || e.outprotocol == serverProtocol_v21)
            startVersion2Endpoint(record, number);
        else
            startVersion1Endpoint(record, number);
    }
}

bool sourceAndEndpointManager::impl::startEncoder(endpointRecord& record, unsigned n)
{
    const endpointConfig& e = *record.m_config;
    // One endpoint's mistake costs only that endpoint (a bit rate below 8000 bit/s among them,
    // by which the send time would divide by zero).
    const std::string problem = encoderSettingsProblem(e);
    if (!problem.empty()) {
        kManagerTag.error("Endpoint " + std::to_string(e.number ? e.number : n) + " (" + e.name + ") refused: " + problem);
        return false;
    }

    record.m_encoder.reset(createEncoderThread(e));
    if (!record.m_encoder) throw std::runtime_error(kManagerTag.line("Unknown encoder type " + e.encoder));
    kManagerTag.info("Encoder thread " + std::to_string(n) + " starting");
    record.m_encoder->start();
    return true;
}

void sourceAndEndpointManager::impl::startVersion1Endpoint(endpointRecord& record, unsigned n)
{
    if (!startEncoder(record, n)) return;
    const endpointConfig& e = *record.m_config;
    kManagerTag.info("Broadcast thread " + std::to_string(n) + " starting");
    // The option is stored in 16 bits and may read back negative above 32767.
    const unsigned port = static_cast<std::uint16_t>(e.serverport);
    // The title sender waits for the stream's audio: the server takes titles only for a source it has.
    auto title = std::make_unique<threadedPart<metadataSink, vantorMetadata>>(e.serverip, port, e.password, true);
    auto* t = title.get();
    record.m_title = std::move(title);
    t->start();

    auto stream = std::make_unique<threadedPart<baseBroadcaster, vantorStream>>(
        e.serverip, port, e.password, e.bitrate, e.encoder, record.m_encoder->outputBuffer(), m_startGate, e.name,
        &t->thread());
    auto* s = stream.get();
    record.m_stream = std::move(stream);
    s->start();
}

void sourceAndEndpointManager::impl::startVersion2Endpoint(endpointRecord& record, unsigned n)
{
    if (!startEncoder(record, n)) return;
    const endpointConfig& e = *record.m_config;
    kManagerTag.info("Broadcast thread " + std::to_string(n) + " starting");
    const int port = static_cast<std::uint16_t>(e.serverport);
    auto stream = std::make_unique<threadedPart<baseBroadcaster, hlx2Broadcaster>>(
        e.serverip, port, e.hlxstreamid, e.hlxuserid, e.hlxauth, e.encoder, e.bitrate, e.hlxradiometadata,
        e.hlxnewmetadata, record.m_encoder->outputBuffer(), e.outprotocol == serverProtocol_v21, m_startGate,
        e.name);
    auto* s = stream.get();
    // The broadcaster carries the titles in its stream: it is the endpoint's sink as well.
    record.m_title = std::make_unique<sharedPart<metadataSink, hlx2Broadcaster>>(s->thread());
    record.m_stream = std::move(stream);
    s->start();
}

void sourceAndEndpointManager::impl::stop()
{
    {
        stackLock guard(m_lock);
        m_sourceMetadata.clear();
        m_currentSource = activeSource();
    }
    // A stream thread may be inside replaySourceMetadata now: no lock while
    // joining. Every thread that reads an encoder's ring ends before any
    // encoder does.
    for (endpointRecord& r : m_endpoints)
        if (r.m_title) r.m_title->join();
    for (endpointRecord& r : m_endpoints)
        if (r.m_stream) r.m_stream->join();
    for (endpointRecord& r : m_endpoints)
        if (r.m_encoder) r.m_encoder->join();
    m_endpoints.clear();
}

void sourceAndEndpointManager::impl::putMetadata(const trackInfo& info, const activeSource& source, bool addLatency)
{
    stackLock guard(m_lock);
    // A replay is timed from the live audio: what played before the title then is over.
    trackInfo remembered = info;
    remembered.m_sourceAheadMs = 0;
    m_sourceMetadata[source] = remembered;
    distributeMetadata(info, source, addLatency);
}

void sourceAndEndpointManager::impl::replaySourceMetadata(const activeSource& source, bool addLatency, bool force,
                                                          const baseBroadcaster* onlyEndpoint)
{
    stackLock guard(m_lock);
    if (source == m_currentSource && !force) return;
    const auto it = m_sourceMetadata.find(source);
    if (it == m_sourceMetadata.end()) return;
    const trackInfo info = it->second;
    distributeMetadata(info, source, addLatency, onlyEndpoint);
}

void sourceAndEndpointManager::impl::forgetSourceMetadata(const activeSource& source)
{
    stackLock guard(m_lock);
    m_sourceMetadata.erase(source);
}

void sourceAndEndpointManager::impl::titlesToLiveAudio(const baseBroadcaster& endpoint)
{
    stackLock guard(m_lock);
    for (endpointRecord& r : m_endpoints)
        if (r.m_stream && &r.m_stream->part() == &endpoint && r.m_title) r.m_title->part().titlesToLiveAudio();
}

unsigned sourceAndEndpointManager::impl::broadcasterCount() const noexcept
{
    unsigned count = 0;
    for (const endpointRecord& r : m_endpoints)
        if (r.m_stream) ++count;
    return count;
}

baseBroadcaster& sourceAndEndpointManager::impl::getBroadcaster(unsigned index)
{
    return broadcasterRecord(index).m_stream->part();
}

baseBroadcaster* sourceAndEndpointManager::impl::endpointBroadcaster(std::size_t endpointIndex)
{
    // Refused endpoints keep their record, so positions match the configured list.
    if (endpointIndex >= m_endpoints.size()) return nullptr;
    endpointRecord& r = m_endpoints[endpointIndex];
    return r.m_stream ? &r.m_stream->part() : nullptr;
}

endpointRecord& sourceAndEndpointManager::impl::broadcasterRecord(unsigned index)
{
    unsigned i = 0;
    for (endpointRecord& r : m_endpoints)
        if (r.m_stream && i++ == index) return r;
    throw std::runtime_error("broadcaster index " + std::to_string(index) + " out of range");
}

void sourceAndEndpointManager::impl::distributeMetadata(const trackInfo& info, const activeSource& source,
                                                        bool addLatency, const baseBroadcaster* onlyEndpoint)
{
    // A source that does not own the output only has its title remembered.
    if (getActiveSource() != source) return;
    trackInfo copy = info;
    m_currentSource = source;
    const bool crossfade = addLatency && g_decodedDataBuffer && g_decodedDataBuffer->crossfadeEnabled();
    // The delay the cross-faders give the audio now, which is less than the configured fade
    // while a live source at real time plays with its delay lines empty.
    double xfade = crossfade ? static_cast<double>(g_config.xfade()) : 0.0;
    if (crossfade && g_decodedDataBuffer->crossfadeDelaySeconds() >= 0.0)
        xfade = std::min(xfade, g_decodedDataBuffer->crossfadeDelaySeconds());
    const bool debug = g_config.sourceandendpointmanagerdebug();

    // Each endpoint by its own delay alone: a slow or far-behind endpoint
    // never holds back another's titles. A title that computes an earlier time
    // than one still waiting in the same sink replaces it there.
    for (endpointRecord& r : m_endpoints) {
        if (!r.m_title) continue;
        if (onlyEndpoint && (!r.m_stream || &r.m_stream->part() != onlyEndpoint)) continue;
        metadataSink& sink = r.m_title->part();
        const std::int64_t offsetMs = titleOffsetMs(r, sink.latency(), xfade) + std::max<std::int64_t>(0, info.m_sourceAheadMs);
        copy.setSendTimeMs(epochMs() + offsetMs);
        // What a login throws away: the ring and what the sink itself holds (not the server's buffer).
        copy.m_queuedAudioMs = titleOffsetMs(r, metadataSink::latencyInfo(sink.bufferLatency().first, 0.0), 0.0);
        if (debug)
            kManagerTag.debug("fn: " + copy.m_title.toStdString() + " toffset:" + std::to_string(offsetMs / 1000) +
                              " ms:" + std::to_string(offsetMs));
        sink.putTrackInfo(copy);
    }
}
