/*
 * Applies a gain per audio source to 16-bit PCM and passes the result to the distribution buffer
 * or, for the converter, to the sink its caller supplies. Gain setters and process functions share
 * one lock. Under it, runChain either forwards the caller's block as it is or works on a copy in
 * pooled buffers, and calls the consumer before the lock is released. addGainStages has to come
 * before the gain setters, which throw on an empty chain, whereas a run through an empty chain
 * just forwards the block.
 */
#include "audio/dspChains.h"

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/decodedDataBuffer.h"
#include "support/logTag.h"
#include "config/config.h"
#include "support/sync.h"

dspChains* g_dspChains = nullptr;

namespace {

inline constexpr logTag kReplayGainTag{"[REPLAYGAIN]"};
const std::size_t seedBufferBytes = 100000;

// Uses the stream's default six significant digits, so -7.123456 is logged as -7.12346.
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

void logGainDebug(const std::string& text) {
    if (g_config.gaindebug()) kReplayGainTag.debug(text);
}

typedef std::vector<std::unique_ptr<dspInterface>> chain;

// Sole owner of a work buffer while it is out of the pool. The capacity counts bytes, although the
// array holds 16-bit samples.
struct scratchBuffer {
    std::size_t capacity = 0;
    std::unique_ptr<std::int16_t[]> pointer;
};

// The first stage of a chain as a gain stage, or the caller's logic_error.
dsp_gain& gainStage(chain& c, const std::string& missing) {
    if (c.empty() || !c.front()) throw std::logic_error(missing);
    dsp_gain* gain = dynamic_cast<dsp_gain*>(c.front().get());
    if (gain == nullptr) throw std::logic_error(missing + ". cast failed");
    return *gain;
}

} // namespace

void dsp_gain::setGain(bool active, double dB) {
    m_dB = dB;
    // 20 dB gives a factor of 10, 0 dB gives 1 and -6 dB about 0.501.
    m_factor = std::pow(10.0, dB / 20.0);
    m_active = active;
}

std::uint32_t dsp_gain::convertInPlace(std::uint32_t, std::uint32_t, std::int16_t* data, std::uint32_t bytes) {
    if (bytes % 2) throw std::runtime_error("convertInPlace can only except 16 bit values");
    for (std::uint32_t i = 0; i < bytes / 2; ++i) {
        double value = data[i] * m_factor;
        // The clamp is done on the double because converting an out-of-range double to int16_t is
        // undefined. At +6 dB (factor about 1.995) a sample of 20000 becomes about 39905 and is
        // held at 32767.
        if (value > 32767.0) value = 32767.0;
        if (value < -32768.0) value = -32768.0;
        data[i] = static_cast<std::int16_t>(value); // truncates towards zero
    }
    return bytes;
}

std::uint32_t dsp_gain::convert(std::uint32_t rate, std::uint32_t channels, const std::int16_t* input,
                                std::uint32_t bytes, std::uint32_t& outRate, std::uint32_t& outChannels,
                                std::int16_t* output, std::uint32_t& outBytes) {
    if (bytes % 2) throw std::runtime_error("convert can only except 16 bit values");
    outRate = rate;
    outChannels = channels;
    outBytes = bytes;
    // A size query ends here, before input or output is touched; gain never changes the length, so
    // the answer is the input size.
    if (output == nullptr) return bytes;
    if (bytes) std::memcpy(output, input, bytes);
    return convertInPlace(rate, channels, output, bytes);
}

struct dspChains::impl {
    decodedDataBuffer* m_target = nullptr;  // null: g_decodedDataBuffer at each run

    // Pool operations; the caller holds m_lock.
    scratchBuffer getScratchBuffer(std::size_t size) {
        // Takes the smallest pooled buffer that is large enough. With only the two seeds of 100000
        // bytes pooled, a request for 4608 gets one of them, while a request for 120000 finds none
        // and allocates 60000 samples.
        auto it = m_scratchPool.lower_bound(size);
        scratchBuffer buffer;
        if (it == m_scratchPool.end()) {
            buffer.capacity = size;
            buffer.pointer.reset(new std::int16_t[(size + 1) / 2]);
        } else {
            // Keeps the buffer's real capacity, not the requested size, so that it later returns
            // to the pool under its true key.
            buffer.capacity = it->first;
            buffer.pointer = std::move(it->second);
            m_scratchPool.erase(it);
        }
        return buffer;
    }
    void returnScratchBuffer(scratchBuffer& buffer) {
        // Moving the pointer out leaves it null, so returning the same scratchBuffer twice adds it
        // to the pool only once.
        if (buffer.pointer) m_scratchPool.emplace(buffer.capacity, std::move(buffer.pointer));
        buffer.capacity = 0;
    }
    // Drops the smallest buffers first, since a larger one can serve every request a smaller one
    // could.
    void trimScratchPool() {
        while (m_scratchPool.size() > maxPooledBuffers) m_scratchPool.erase(m_scratchPool.begin());
    }

    void replayGain(chain& c, bool use, double fileGain, double defaultGain);
    void runChain(chain& c, std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                  std::uint32_t bytes, const pcmConsumer& consumer);

    WEX_namespace::mutex m_lock;
    chain m_playlistChain;
    chain m_djChain;
    chain m_relayChain;
    chain m_captureChain;
    chain m_converterChain;
    // Keyed by capacity in bytes. It has to be a multimap because equal capacities occur, as with
    // the two seeds.
    std::multimap<std::size_t, std::unique_ptr<std::int16_t[]>> m_scratchPool;
};

// A gain taken from the file activates the stage even at 0 dB, whereas a default of 0 dB switches
// it off, which lets runChain skip the copy.
void dspChains::impl::replayGain(chain& c, bool use, double fileGain, double defaultGain) {
    dsp_gain& gain = gainStage(c, "replayGain gain dsp does not exist");
    if (use) {
        gain.setGain(true, fileGain);
        logGainDebug("found in file. Set to " + numberText(fileGain));
    } else if (defaultGain == 0.0) {
        gain.setGain(false, 0.0);
        logGainDebug("no gain adjust");
    } else {
        gain.setGain(true, defaultGain);
        logGainDebug("using default value of " + numberText(defaultGain));
    }
}

void dspChains::impl::runChain(chain& c, std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                               std::uint32_t bytes, const pcmConsumer& consumer) {
    bool anyActive = false;
    for (const auto& stage : c)
        if (stage->isActive()) {
            anyActive = true;
            break;
        }
    // The consumer gets the caller's own pointer here, so nothing checks the byte count on this
    // path.
    if (!anyActive) {
        consumer(rate, channels, data, bytes);
        return;
    }

    // Both buffers go back to the pool however the run ends.
    struct poolReturn {
        impl& owner;
        scratchBuffer& a;
        scratchBuffer& b;
        ~poolReturn() {
            owner.returnScratchBuffer(a);
            owner.returnScratchBuffer(b);
            owner.trimScratchPool();
        }
    };
    // Two buffers are taken up front: one holds the current audio, the other receives the output
    // of a stage that cannot work in place.
    scratchBuffer current = getScratchBuffer(bytes);
    scratchBuffer other = getScratchBuffer(bytes);
    // Refers to the two variables rather than to the buffers they hold now, so the swap and the
    // replacement below still return the right ones, also when a stage or the consumer throws.
    poolReturn giveBack{*this, current, other};

    // The stages write into their data, and the caller's block is const, so they work on this
    // copy.
    if (bytes) std::memcpy(current.pointer.get(), data, bytes);
    for (const auto& stage : c) {
        if (!stage->isActive()) continue;
        if (stage->canProcessInPlace(rate, channels, bytes)) {
            bytes = stage->convertInPlace(rate, channels, current.pointer.get(), bytes);
            continue;
        }
        std::uint32_t outRate = rate, outChannels = channels, outBytes = 0;
        // Asks for the output size first, because a stage may change the rate, the channels or the
        // length and so need more room than the input had.
        const std::uint32_t needed =
            stage->convert(rate, channels, current.pointer.get(), bytes, outRate, outChannels, nullptr, outBytes);
        // Nothing in the second buffer is needed any more at this point, so it can be exchanged
        // for a larger one without copying.
        if (other.capacity < needed) {
            returnScratchBuffer(other);
            other = getScratchBuffer(needed);
        }
        bytes = stage->convert(rate, channels, current.pointer.get(), bytes, outRate, outChannels,
                               other.pointer.get(), outBytes);
        rate = outRate;
        channels = outChannels;
        // The output becomes the next stage's input, and the old input buffer is free for the next
        // conversion.
        std::swap(current, other);
    }
    // The pointer is good only during this call; afterwards the buffer goes back to the pool and a
    // later run may overwrite it. A consumer that needs the samples longer has to copy them.
    consumer(rate, channels, current.pointer.get(), bytes);
}

dspChains::dspChains(decodedDataBuffer& target) : dspChains() { m_impl->m_target = &target; }

dspChains::dspChains() : m_impl(new impl) {
    for (int i = 0; i < 2; ++i) {
        // Seeds the pool with the two buffers a run needs, so blocks of up to 100000 bytes (25000
        // stereo frames) cause no buffer allocation.
        scratchBuffer seed;
        seed.capacity = seedBufferBytes;
        seed.pointer.reset(new std::int16_t[seedBufferBytes / 2]);
        m_impl->returnScratchBuffer(seed);
    }
}

dspChains::~dspChains() {
    // Waits for a run in progress to finish. The guard is released at the end of this body, before
    // m_impl and the lock inside it are destroyed.
    stackLock guard(m_impl->m_lock);
    m_impl->m_playlistChain.clear();
    m_impl->m_djChain.clear();
    m_impl->m_relayChain.clear();
    m_impl->m_captureChain.clear();
    m_impl->m_converterChain.clear();
    m_impl->m_scratchPool.clear();
}

// Appends a stage rather than replacing one, while the gain setters reach only the first stage of
// a chain; this is why it is called once.
void dspChains::addGainStages() {
    stackLock guard(m_impl->m_lock);
    for (chain* c : {&m_impl->m_playlistChain, &m_impl->m_captureChain, &m_impl->m_djChain, &m_impl->m_relayChain,
                     &m_impl->m_converterChain})
        c->emplace_back(new dsp_gain);
}

// The option enhancereplaygain is added to the file's value: with -7.5 dB in the file and an
// enhancement of 2, the stage is set to -5.5 dB, provided applyreplaygain is on. Without a value
// in the file the enhancement plays no part.
void dspChains::fileReplayGain(bool found, double gainDB) {
    stackLock guard(m_impl->m_lock);
    if (found)
        m_impl->replayGain(m_impl->m_playlistChain, g_config.applyreplaygain(), g_config.enhancereplaygain() + gainDB,
                           g_config.defaultreplaygain());
    else
        m_impl->replayGain(m_impl->m_playlistChain, false, 0.0, g_config.defaultreplaygain());
}

// Same rules as for playlist files but on the converter's own chain, so converting a file does not
// disturb the gain of the one on air.
void dspChains::converterReplayGain(bool found, double gainDB) {
    stackLock guard(m_impl->m_lock);
    if (found)
        m_impl->replayGain(m_impl->m_converterChain, g_config.applyreplaygain(),
                           g_config.enhancereplaygain() + gainDB, g_config.defaultreplaygain());
    else
        m_impl->replayGain(m_impl->m_converterChain, false, 0.0, g_config.defaultreplaygain());
}

void dspChains::djReplayGain(double dB) {
    stackLock guard(m_impl->m_lock);
    dsp_gain& gain = gainStage(m_impl->m_djChain, "djReplayGain dj gain dsp does not exist");
    if (dB == 0.0)
        gain.setGain(false, 0.0);
    else
        gain.setGain(true, dB);
}

void dspChains::captureReplayGain(double dB) {
    stackLock guard(m_impl->m_lock);
    dsp_gain& gain = gainStage(m_impl->m_captureChain, "captureReplayGain capture gain dsp does not exist");
    if (dB == 0.0)
        gain.setGain(false, 0.0);
    else
        gain.setGain(true, dB);
}

namespace {

// With a null target the global is read at each delivery, so the chains may be created before the
// distribution buffer. The runner's name serves only the error text.
pcmConsumer distributionConsumer(decodedDataBuffer* target, const char* runner) {
    return [target, runner](std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                            std::uint32_t bytes) {
        decodedDataBuffer* buffer = target ? target : g_decodedDataBuffer;
        if (buffer == nullptr) throw std::logic_error(std::string(runner) + " no distribution buffer");
        buffer->setDecodedData(rate, channels, data, bytes);
    };
}

} // namespace

void dspChains::processPlaylist(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                                std::uint32_t bytes) {
    stackLock guard(m_impl->m_lock);
    m_impl->runChain(m_impl->m_playlistChain, rate, channels, data, bytes, distributionConsumer(m_impl->m_target, "processPlaylist"));
}

void dspChains::processDJ(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                          std::uint32_t bytes) {
    stackLock guard(m_impl->m_lock);
    m_impl->runChain(m_impl->m_djChain, rate, channels, data, bytes, distributionConsumer(m_impl->m_target, "processDJ"));
}

// No setter here reaches the relay chain, so its stage stays inactive and relay audio is forwarded
// unchanged.
void dspChains::processRelay(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                             std::uint32_t bytes) {
    stackLock guard(m_impl->m_lock);
    m_impl->runChain(m_impl->m_relayChain, rate, channels, data, bytes, distributionConsumer(m_impl->m_target, "processRelay"));
}

void dspChains::processCapture(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                               std::uint32_t bytes) {
    stackLock guard(m_impl->m_lock);
    m_impl->runChain(m_impl->m_captureChain, rate, channels, data, bytes, distributionConsumer(m_impl->m_target, "processCapture"));
}

// The sink runs under the same lock as the on-air chains, so time spent in it delays their next
// block.
void dspChains::processConverter(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                                 std::uint32_t bytes, const pcmConsumer& sink) {
    stackLock guard(m_impl->m_lock);
    m_impl->runChain(m_impl->m_converterChain, rate, channels, data, bytes, sink);
}

std::vector<std::size_t> dspChains::scratchPoolCapacities() {
    stackLock guard(m_impl->m_lock);
    std::vector<std::size_t> capacities;
    for (const auto& entry : m_impl->m_scratchPool) capacities.push_back(entry.first);
    return capacities;
}

void chainSink::putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                       std::uint32_t byteCount) {
    switch (m_which) {
    case gainChain::playlist: m_chains.processPlaylist(sampleRate, channels, data, byteCount); break;
    case gainChain::dj: m_chains.processDJ(sampleRate, channels, data, byteCount); break;
    case gainChain::relay: m_chains.processRelay(sampleRate, channels, data, byteCount); break;
    case gainChain::capture: m_chains.processCapture(sampleRate, channels, data, byteCount); break;
    }
    // Reached only when the chain returned normally, so a block whose run threw is not counted.
    m_bytes += byteCount;
}
