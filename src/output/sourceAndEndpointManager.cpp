#include "output/sourceAndEndpointManager.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/abstractEncoder.h"
#include "audio/decodedDataBuffer.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "inputs/sourceRelay.h"
#include "output/baseBroadcaster.h"
#include "output/metadataSink.h"
#include "output/outputLog.h"
#include "output/sourceAndEndpointManagerImpl.h"
#include "output/vantorMetadata.h"
#include "output/vantorStream.h"
#include "programming/djManager.h"
#include "support/circularBuffer.h"
#include "support/thread.h"

namespace {
const char kTag[] = "[SOURCEANDENDPOINTMANAGER] ";
const int kLowestBitRate = 8000;
} // namespace

sourceAndEndpointManager g_sourceAndEndpointManager;

int sendTimeOffset(unsigned bufferedBytes, int sinkBytes, int bitRate, unsigned crossfadeSeconds, double fudgeSeconds)
{
    const int bytesPerSecond = (bitRate < 8 ? 8 : bitRate) / 8;
    double seconds = (static_cast<double>(bufferedBytes) + static_cast<double>(sinkBytes)) /
                     static_cast<double>(bytesPerSecond);
    seconds += crossfadeSeconds;
    seconds += fudgeSeconds;
    return static_cast<int>(seconds);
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
void sourceAndEndpointManager::forgetSourceMetadata(const activeSource& source)
{
    m_impl->forgetSourceMetadata(source);
}
activeSource sourceAndEndpointManager::getActiveSource() { return impl::getActiveSource(); }
unsigned sourceAndEndpointManager::broadcasterCount() { return m_impl->broadcasterCount(); }
baseBroadcaster& sourceAndEndpointManager::getBroadcaster(unsigned index) { return m_impl->getBroadcaster(index); }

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
        if (e.outprotocol == serverProtocol_v2 || e.outprotocol == serverProtocol_v21) {
            startVersion2Endpoint(e, number);
            continue;
        }
        // Below 8000 bit/s the send time would divide by zero.
        if (e.bitrate < kLowestBitRate)
            throw std::runtime_error(std::string(kTag) + "Bit rate " + std::to_string(e.bitrate) + " of endpoint " +
                                     std::to_string(number) + " is below 8000 bit/s");

        std::unique_ptr<abstractEncoder> encoder(createEncoderThread(e));
        if (!encoder) throw std::runtime_error(std::string(kTag) + "Unknown encoder type " + e.encoder);
        abstractEncoder* enc = encoder.release();
        m_endpointEncoders.push_back(enc);
        outputLog::info(std::string(kTag) + "Encoder thread " + std::to_string(number) + " starting");
        enc->start();

        outputLog::info(std::string(kTag) + "Broadcast thread " + std::to_string(number) + " starting");
        // The option is stored in 16 bits and may read back negative above 32767.
        const unsigned port = static_cast<std::uint16_t>(e.serverport);
        std::unique_ptr<Tthread<vantorMetadata>> title(new Tthread<vantorMetadata>(e.serverip, port, e.password));
        Tthread<vantorMetadata>* t = title.release();
        m_titleThreads.push_back(t);
        m_endpointSinks.push_back(t);
        t->start();

        std::unique_ptr<Tthread<vantorStream>> stream(
            new Tthread<vantorStream>(e.serverip, port, e.password, e.bitrate, e.encoder, enc->outputBuffer()));
        Tthread<vantorStream>* s = stream.release();
        m_streamThreads.push_back(s);
        s->start();
        m_endpointBroadcasters.push_back(s);
    }
}

bool sourceAndEndpointManager::impl::startVersion2Endpoint(const endpointConfig& e, unsigned n)
{
    // No encoder either: a ring that nobody reads would fill and hold up every endpoint.
    outputLog::error(std::string(kTag) + "Endpoint " + std::to_string(n) + " (" + e.name + ") uses outprotocol " +
                     std::to_string(static_cast<int>(e.outprotocol)) +
                     ", the version-2 protocol, which is not available yet; endpoint skipped");
    return false;
}

void sourceAndEndpointManager::impl::stop()
{
    {
        stackLock guard(m_lock);
        m_sourceMetadata.clear();
        m_currentSource = activeSource();
    }
    // A stream thread may be inside replaySourceMetadata now: no lock while joining.
    for (Tthread<vantorMetadata>* t : m_titleThreads) t->join();
    for (Tthread<vantorStream>* s : m_streamThreads) s->join();
    for (abstractEncoder* e : m_endpointEncoders) e->join();

    for (Tthread<vantorMetadata>* t : m_titleThreads) delete t;
    for (abstractEncoder* e : m_endpointEncoders) delete e;
    for (Tthread<vantorStream>* s : m_streamThreads) delete s;

    m_endpointSinks.clear();
    m_endpointEncoders.clear();
    m_endpointBroadcasters.clear();
    m_titleThreads.clear();
    m_streamThreads.clear();
}

void sourceAndEndpointManager::impl::putMetadata(const trackInfo& info, const activeSource& source, bool addLatency)
{
    stackLock guard(m_lock);
    m_sourceMetadata[source] = info;
    distributeMetadata(info, source, addLatency);
}

void sourceAndEndpointManager::impl::replaySourceMetadata(const activeSource& source, bool addLatency, bool force)
{
    stackLock guard(m_lock);
    if (source == m_currentSource && !force) return;
    const auto it = m_sourceMetadata.find(source);
    if (it == m_sourceMetadata.end()) return;
    const trackInfo info = it->second;
    distributeMetadata(info, source, addLatency);
}

void sourceAndEndpointManager::impl::forgetSourceMetadata(const activeSource& source)
{
    stackLock guard(m_lock);
    m_sourceMetadata.erase(source);
}

activeSource sourceAndEndpointManager::impl::getActiveSource()
{
    if (stopFlag()) return activeSource();
    if (g_captureActive.load()) return activeSource::capture();
    if (g_djManager) {
        djInfo dj;
        std::string streamType, address;
        int port = 0;
        if (g_djManager->getActiveDJ(dj, streamType, address, port)) return activeSource::dj(dj.login);
    }
    if (g_sourceRelay.isActive()) return activeSource::relay();
    return activeSource::playlist();
}

unsigned sourceAndEndpointManager::impl::broadcasterCount() const noexcept
{
    return static_cast<unsigned>(m_endpointBroadcasters.size());
}

baseBroadcaster& sourceAndEndpointManager::impl::getBroadcaster(unsigned index)
{
    if (index >= m_endpointBroadcasters.size())
        throw std::runtime_error("broadcaster index " + std::to_string(index) + " out of range");
    return *m_endpointBroadcasters[index];
}

void sourceAndEndpointManager::impl::distributeMetadata(const trackInfo& info, const activeSource& source,
                                                        bool addLatency)
{
    // A source that does not own the output only has its title remembered.
    if (getActiveSource() != source) return;
    trackInfo copy = info;
    m_currentSource = source;
    const bool crossfade = addLatency && g_decodedDataBuffer && g_decodedDataBuffer->crossfadeEnabled();
    const unsigned xfade = crossfade ? g_config.xfade() : 0u;
    const bool debug = g_config.sourceandendpointmanagerdebug();

    const std::size_t count = m_endpointSinks.size() < m_endpointEncoders.size() ? m_endpointSinks.size()
                                                                                  : m_endpointEncoders.size();
    for (std::size_t i = 0; i < count; ++i) {
        metadataSink* sink = m_endpointSinks[i];
        abstractEncoder* encoder = m_endpointEncoders[i];
        const metadataSink::latencyInfo latency = sink->latency();
        const int offset =
            sendTimeOffset(encoder->outputBuffer()->fill(), latency.first, encoder->bitRate(), xfade, latency.second);
        time_t t = time(nullptr) + offset;
        // No title is ever scheduled before one handed out earlier.
        if (t < m_lastSendTime) t = m_lastSendTime + 1;
        m_lastSendTime = t;
        copy.m_sendTime = t;
        if (debug)
            outputLog::debug(std::string(kTag) + "fn: " + copy.m_title.toStdString() + " toffset:" + std::to_string(offset));
        sink->putTrackInfo(copy);
    }
}
