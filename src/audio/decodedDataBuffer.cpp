#include "audio/decodedDataBuffer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/crossfader.h"
#include "audio/pcmLog.h"
#include "audio/resampler.h"
#include "audio/sharedFlags.h"
#include "audio/vuLevels.h"
#include "config/config.h"
#include "support/sync.h"
#include "support/steadyClock.h"
#include "support/thread.h"
#include "support/wakeSignal.h"

decodedDataBuffer* g_decodedDataBuffer = nullptr;

namespace {

const char* const LOGNAME = "[DECODE] ";

// A shift beyond a day is taken as a day: the byte counts stay far inside
// 64 bits and a typing slip cannot stall the output for years.
const double maxTimeShiftSeconds = 86400.0;

struct encoderReader {
    encoderReader(unsigned xfadeSeconds, int rate, int channels)
        : m_bytesPerSecond(2.0 * rate * channels),
          m_frameBytes(2u * static_cast<unsigned>(channels)),
          m_resampler(44100, 2, rate, channels),
          m_crossfader(xfadeSeconds, static_cast<unsigned>(rate), static_cast<unsigned>(channels)),
          m_buffer(new std::int16_t[decodedDataBuffer::readerBytes / 2]) {}

    const double m_bytesPerSecond;
    const unsigned m_frameBytes;
    // The resampler comes first: it refuses a bad format before the
    // cross-fader sizes its delay line from it.
    resampler m_resampler;
    crossfader m_crossfader;
    std::unique_ptr<std::int16_t[]> m_buffer;
    std::size_t m_readOffset = 0; // bytes from the start of m_buffer
    std::uint32_t m_capacity = static_cast<std::uint32_t>(decodedDataBuffer::readerBytes);
    std::uint32_t m_unread = 0;
    bool m_dead = false; // its encoder thread has ended
    wakeSignal* m_dataSignal = nullptr; // notified by each delivery, when its encoder asked
};

// Puts back the part of a shift that is still to be applied, adding it to
// whatever the admin interface may have set meanwhile.
void putBackTimeShift(double rest) {
    double current = g_timeShift.load();
    while (!g_timeShift.compare_exchange_weak(current, current + rest)) {
    }
}

std::string shiftText(double shift) {
    std::ostringstream text;
    text << shift;
    return text.str();
}

} // namespace

struct decodedDataBuffer::impl {
    impl()
        : m_resampleScratch(new std::int16_t[resampleScratchBytes / 2]),
          m_crossfadeScratch(new std::int16_t[crossfadeScratchBytes / 2]) {}

    encoderReader& find(encoderBase* encoder, const char* operation) {
        auto it = m_readers.find(encoder);
        if (it == m_readers.end()) throw std::logic_error(std::string(operation) + " could not find encoder");
        return *it->second;
    }

    // Under m_lock.
    bool drained() const {
        for (const auto& entry : m_readers)
            if (!entry.second->m_dead && entry.second->m_unread != 0) return false;
        return true;
    }
    // Under m_lock, after a reader emptied or left: wakes waitDrained once the last one did.
    void readerEmptied() {
        if (drained()) m_drainedSignal.notify();
    }
    // Wakes the encoders that the last delivery gave bytes. Outside m_lock, so that they do not
    // wake only to sleep on it again; m_signalLock keeps each signal alive meanwhile.
    void wakeEncoders(std::unique_lock<std::mutex>& signals) noexcept {
        for (wakeSignal* s : m_toWake) s->notify();
        m_toWake.clear();
        signals.unlock();
    }

    std::unique_ptr<std::int16_t[]> m_resampleScratch;
    std::unique_ptr<std::int16_t[]> m_crossfadeScratch;
    WEX_namespace::mutex m_lock;
    std::map<encoderBase*, std::unique_ptr<encoderReader>> m_readers;
    std::atomic<bool> m_crossfadeEnabled{false};
    wakeSignal m_drainedSignal; // waitDrained sleeps on it
    // Taken under m_lock, or alone, by whoever changes an m_dataSignal or notifies the signals
    // of m_toWake; never held by an encoder's reads.
    std::mutex m_signalLock;
    std::vector<wakeSignal*> m_toWake; // room for every reader, reserved as they register

    // Real-time pacing, decode thread only except pacedSeconds (under m_lock).
    std::atomic<bool> m_pacing{false};
    bool m_paceStarted = false;
    std::int64_t m_paceStartMs = 0;  // steady clock
    double m_pacedSeconds = 0.0;
    wakeSignal m_paceSignal;  // nothing but the stop flag wakes it: a wait for the clock
    std::atomic<bool> m_sourceAhead{true};
    std::atomic<double> m_lastDelaySeconds{-1.0};  // of the first live reader's cross-fader
};

decodedDataBuffer::decodedDataBuffer() : m_impl(new impl) {}

decodedDataBuffer::~decodedDataBuffer() = default;

void decodedDataBuffer::registerEncoder(encoderBase* encoder, int sampleRate, int channels) {
    if (encoder == nullptr) throw std::logic_error("registerEncoder Attempt to register null encoder");
    stackLock guard(m_impl->m_lock);
    if (m_impl->m_readers.count(encoder)) throw std::logic_error("registerEncoder Encoder is already registered");
    std::unique_ptr<encoderReader> reader(new encoderReader(g_config.xfade(), sampleRate, channels));
    {
        // Delivery must not allocate.
        std::lock_guard<std::mutex> signals(m_impl->m_signalLock);
        m_impl->m_toWake.reserve(m_impl->m_readers.size() + 1);
    }
    m_impl->m_readers.emplace(encoder, std::move(reader));
}

void decodedDataBuffer::unregisterEncoder(encoderBase* encoder) {
    if (encoder == nullptr) throw std::logic_error("unregisterEncoder Attempt to unregister null encoder");
    std::unique_ptr<encoderReader> gone;
    {
        stackLock guard(m_impl->m_lock);
        auto it = m_impl->m_readers.find(encoder);
        if (it == m_impl->m_readers.end()) throw std::logic_error("unregisterEncoder Encoder is not registered");
        gone = std::move(it->second);
        m_impl->m_readers.erase(it);
        m_impl->readerEmptied();
    }
    // The reader (and its statistics lines) goes outside the lock.
}

std::uint32_t decodedDataBuffer::encoderDataAvailable(encoderBase* encoder) {
    stackLock guard(m_impl->m_lock);
    return m_impl->find(encoder, "encoderDataAvailable").m_unread;
}

const std::int16_t* decodedDataBuffer::encoderDataPtr(encoderBase* encoder) {
    stackLock guard(m_impl->m_lock);
    encoderReader& reader = m_impl->find(encoder, "encoderDataPtr");
    assert(reader.m_readOffset % 2 == 0);
    return reader.m_buffer.get() + reader.m_readOffset / 2;
}

void decodedDataBuffer::encoderDataConsumed(encoderBase* encoder, std::uint32_t count) {
    bool allEmpty = false;
    {
        stackLock guard(m_impl->m_lock);
        encoderReader& reader = m_impl->find(encoder, "encoderDataConsumed");
        if (count > reader.m_unread)
            throw std::logic_error("encoderDataConsumed attempt to consume more data than exists [" +
                                   std::to_string(count) + " " + std::to_string(reader.m_unread) + "]");
        reader.m_unread -= count;
        reader.m_readOffset += count;
        allEmpty = reader.m_unread == 0 && count != 0 && m_impl->drained();
    }
    // The signal is the buffer's own; woken outside the lock, the decode thread finds it free.
    if (allEmpty) m_impl->m_drainedSignal.notify();
}

void decodedDataBuffer::notifyOnData(encoderBase* encoder, wakeSignal* signal) {
    stackLock guard(m_impl->m_lock);
    encoderReader& reader = m_impl->find(encoder, "notifyOnData");
    // Waits for a delivery still notifying the old signal, which may be about to go.
    std::lock_guard<std::mutex> signals(m_impl->m_signalLock);
    reader.m_dataSignal = signal;
}

void decodedDataBuffer::encoderThreadEnded(encoderBase* encoder) {
    if (stopFlag()) return; // the normal end: everything is stopping anyway
    stackLock guard(m_impl->m_lock);
    auto it = m_impl->m_readers.find(encoder);
    if (it == m_impl->m_readers.end() || it->second->m_dead) return;
    it->second->m_dead = true;
    it->second->m_unread = 0;
    m_impl->readerEmptied();
    pcmLog::error(std::string(LOGNAME) + "Encoder thread ended unexpectedly, its endpoint gets no more audio");
}

void decodedDataBuffer::startCrossfade() {
    if (!crossfadeEnabled()) return;
    stackLock guard(m_impl->m_lock);
    for (auto& entry : m_impl->m_readers) entry.second->m_crossfader.start();
}

bool decodedDataBuffer::allDrained() {
    stackLock guard(m_impl->m_lock);
    return m_impl->drained();
}

void decodedDataBuffer::waitDrained() {
    // The clock first: the encoders have nearly always taken the block by the time it allows
    // the next one, so the wait for them then costs no sleep of its own. The clock is asked
    // again afterwards, which is then only a look unless the encoders were slower than it.
    const bool pacing = m_impl->m_pacing.load();
    if (pacing && !stopFlag()) paceToClock();
    // The encoder that takes the last bytes, or leaves, wakes this thread; so does the stop flag.
    (void)m_impl->m_drainedSignal.waitFor([this] { return allDrained(); }, -1);
    if (pacing && !stopFlag()) paceToClock();
}

void decodedDataBuffer::paceToClock() {
    impl& d = *m_impl;
    std::int64_t due;
    {
        stackLock guard(d.m_lock);
        if (!d.m_paceStarted) return;
        const std::int64_t now = steadyMilliseconds();
        const std::int64_t audioMs = static_cast<std::int64_t>(d.m_pacedSeconds * 1000.0);
        // Fallen behind (a live source paused, a slow file open): go on from now.
        if (now - (d.m_paceStartMs + audioMs) > kBehindMs) d.m_paceStartMs = now - audioMs;
        due = d.m_paceStartMs + audioMs - kLeadMs;
        if (due <= now) return;
        // Ahead by more than kLeadMs: the road rests until it is kBurstMs less ahead, then runs
        // that much as fast as the encoders take it, so that the threads sleep once a burst.
        due += kBurstMs;
    }
    const wakeSignal::clock::time_point deadline =
        wakeSignal::clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, due - steadyMilliseconds()));
    // Only the stop flag cuts it short.
    while (!stopFlag() && d.m_paceSignal.sleepAfter(d.m_paceSignal.ticket(), deadline)) {
    }
}

void decodedDataBuffer::setRealTimePacing(bool enabled) noexcept { m_impl->m_pacing.store(enabled); }

void decodedDataBuffer::setSourceAhead(bool ahead) noexcept { m_impl->m_sourceAhead.store(ahead); }

double decodedDataBuffer::crossfadeDelaySeconds() const noexcept { return m_impl->m_lastDelaySeconds.load(); }
bool decodedDataBuffer::realTimePacing() const noexcept { return m_impl->m_pacing.load(); }

double decodedDataBuffer::pacedSeconds() {
    stackLock guard(m_impl->m_lock);
    return m_impl->m_pacedSeconds;
}

bool decodedDataBuffer::clockWantsBlock() {
    if (!m_impl->m_pacing.load()) return false;
    stackLock guard(m_impl->m_lock);
    if (!m_impl->m_paceStarted) return true;
    const std::int64_t audioMs = static_cast<std::int64_t>(m_impl->m_pacedSeconds * 1000.0);
    return steadyMilliseconds() + kFillBelowMs > m_impl->m_paceStartMs + audioMs;
}

bool decodedDataBuffer::crossfadeEnabled() const noexcept { return m_impl->m_crossfadeEnabled.load(); }

void decodedDataBuffer::setCrossfadeEnabled(bool enabled) noexcept { m_impl->m_crossfadeEnabled.store(enabled); }

void decodedDataBuffer::deliver(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                                std::size_t byteCount) {
    publishVULevels(static_cast<int>(channels), data, byteCount / 2);

    const bool fading = crossfadeEnabled();
    impl& d = *m_impl;
    std::unique_lock<std::mutex> signals(d.m_signalLock, std::defer_lock);
    {
        stackLock guard(d.m_lock);
        if (!d.m_paceStarted) {
            d.m_paceStarted = true;
            d.m_paceStartMs = steadyMilliseconds();
        }
        // How far the cross-faders' delay lines may grow with this block. A live source at real
        // time has nothing ahead of the clock: holding any of it back to refill a delay line
        // after the fade into it would leave the road short by that much until the silence fill
        // stepped in, a hole in the air. So a line grows only while the source has more waiting
        // (a file, a live source that sent ahead), and only as far as the road keeps
        // kFillBelowMs of lead. Without pacing, and until anything reached the encoders, there
        // is no limit.
        double spareMs = -1.0;
        if (fading && d.m_pacing.load() && d.m_pacedSeconds > 0.0) {
            const double leadMs =
                static_cast<double>(d.m_paceStartMs - steadyMilliseconds()) + d.m_pacedSeconds * 1000.0;
            const double blockMs = 1000.0 * static_cast<double>(byteCount) / (2.0 * sampleRate * channels);
            spareMs = d.m_sourceAhead.load() ? std::max(0.0, leadMs + blockMs - kFillBelowMs) : 0.0;
        }
        // The audio that reaches the encoders, timed by the first live reader; the
        // block itself when there is none.
        double seconds = -1.0;
        for (auto& entry : d.m_readers) {
            encoderReader& reader = *entry.second;
            if (reader.m_dead) continue;
            // Whatever the reader still held is replaced; should this pass fail
            // the reader is left empty rather than half rewritten.
            reader.m_unread = 0;
            reader.m_readOffset = 0;

            reader.m_resampler.setInputFormat(static_cast<int>(sampleRate), static_cast<int>(channels));
            std::size_t n = reader.m_resampler.process(data, static_cast<unsigned>(byteCount), d.m_resampleScratch.get(),
                                                       static_cast<unsigned>(resampleScratchBytes));
            unsigned char* target = reinterpret_cast<unsigned char*>(reader.m_buffer.get());
            if (!fading) {
                if (n > reader.m_capacity) throw std::runtime_error("_setDecodedData data overrun");
                std::memcpy(target, d.m_resampleScratch.get(), n);
            } else {
                // The cross-fader writes at most what it is offered, so pieces of
                // at most its output size lose nothing however large the block.
                const unsigned char* source = reinterpret_cast<const unsigned char*>(d.m_resampleScratch.get());
                const std::size_t heldBefore = reader.m_crossfader.held();
                std::uint64_t holdLimit = UINT64_MAX;
                if (spareMs >= 0.0) {
                    const std::uint64_t spare = static_cast<std::uint64_t>(spareMs * reader.m_bytesPerSecond / 1000.0);
                    holdLimit = reader.m_crossfader.held() + spare - spare % reader.m_frameBytes;
                }
                std::size_t written = 0;
                for (std::size_t offset = 0; offset < n;) {
                    const std::size_t piece = std::min(n - offset, crossfadeScratchBytes);
                    const std::size_t got = reader.m_crossfader.process(
                        reinterpret_cast<const std::int16_t*>(source + offset), static_cast<unsigned>(piece),
                        d.m_crossfadeScratch.get(), static_cast<unsigned>(crossfadeScratchBytes), holdLimit);
                    if (written + got > reader.m_capacity) throw std::runtime_error("_setDecodedData data overrun");
                    std::memcpy(target + written, d.m_crossfadeScratch.get(), got);
                    written += got;
                    offset += piece;
                }
                n = written;
                if (seconds < 0.0) {
                    // The delay the audio after this block meets, counted from the block's start
                    // (its own output has not reached the encoders' rings yet): what the line held
                    // before it, or, while the line first grows, all it will hold before it gives
                    // anything out.
                    const std::size_t heldAfter = reader.m_crossfader.held();
                    const double delayBytes = heldAfter > heldBefore && holdLimit == UINT64_MAX
                                                  ? static_cast<double>(reader.m_crossfader.length())
                                                  : static_cast<double>(heldBefore);
                    d.m_lastDelaySeconds.store(delayBytes / reader.m_bytesPerSecond);
                }
            }
            reader.m_unread = static_cast<std::uint32_t>(n);
            if (seconds < 0.0) seconds = static_cast<double>(n) / reader.m_bytesPerSecond;
        }
        if (seconds < 0.0) seconds = static_cast<double>(byteCount) / (2.0 * sampleRate * channels);
        d.m_pacedSeconds += seconds;
        // Once every reader holds its block: an encoder woken earlier would only wait for the lock.
        signals.lock();
        for (auto& entry : d.m_readers) {
            const encoderReader& reader = *entry.second;
            if (!reader.m_dead && reader.m_unread != 0 && reader.m_dataSignal) d.m_toWake.push_back(reader.m_dataSignal);
        }
    }
    d.wakeEncoders(signals);
}

void decodedDataBuffer::setDecodedData(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                                       std::uint32_t byteCount) {
    if (sampleRate == 0 || (channels != 1 && channels != 2))
        throw std::runtime_error("setDecodedData unsupported format " + std::to_string(sampleRate) + "/" +
                                 std::to_string(channels));
    // No partial frame enters the road: it would make the resampler read past
    // the block and leave an encoder with a half frame it can never take.
    const std::size_t frameBytes = 2u * channels;
    std::size_t bytes = byteCount - byteCount % frameBytes;

    double shift = g_timeShift.exchange(0.0);
    if (!std::isfinite(shift)) shift = 0.0;
    shift = std::max(-maxTimeShiftSeconds, std::min(maxTimeShiftSeconds, shift));
    if (shift == 0.0) {
        deliver(sampleRate, channels, data, bytes);
        return;
    }

    const unsigned char* block = reinterpret_cast<const unsigned char*>(data);
    std::uint64_t silence = 0;
    if (shift < 0.0) {
        std::uint64_t s = static_cast<std::uint64_t>(-shift * sampleRate) * channels * 2u;
        s -= s % 4;
        silence = s; // 0 when too small for one 4-byte unit
        shift = 0.0;
    } else {
        std::uint64_t s = static_cast<std::uint64_t>(shift * sampleRate) * channels * 2u;
        s -= s % 4;
        if (s == 0) {
            shift = 0.0;
        } else {
            const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(s, bytes));
            block += dropped;
            bytes -= dropped;
            shift -= static_cast<double>((dropped / 2) / channels) / sampleRate;
        }
        if (shift != 0.0) putBackTimeShift(shift);
    }

    // Deliver block and silence as one stream, in chunks of at most a second,
    // waiting for the encoders between chunks. Only a chunk that reaches into
    // the silence is assembled in a buffer of its own.
    const std::uint64_t second = static_cast<std::uint64_t>(sampleRate) * 2u * channels;
    const std::uint64_t total = bytes + silence;
    std::unique_ptr<std::int16_t[]> assembled;
    if (silence) assembled.reset(new std::int16_t[static_cast<std::size_t>(std::min(total, second) / 2)]);
    std::uint64_t offset = 0;
    while (offset < total && !stopFlag()) {
        const std::uint64_t remaining = total - offset;
        pcmLog::debug("setDecodedData = " + shiftText(shift) + " amt=" + std::to_string(remaining));
        const std::size_t chunk = static_cast<std::size_t>(std::min(remaining, second));
        const std::int16_t* from;
        if (offset + chunk <= bytes) {
            from = reinterpret_cast<const std::int16_t*>(block + offset);
        } else {
            unsigned char* into = reinterpret_cast<unsigned char*>(assembled.get());
            const std::size_t audio = offset < bytes ? static_cast<std::size_t>(bytes - offset) : 0;
            if (audio) std::memcpy(into, block + offset, audio);
            std::memset(into + audio, 0, chunk - audio);
            from = assembled.get();
        }
        deliver(sampleRate, channels, from, chunk);
        offset += chunk;
        if (offset < total) waitDrained();
    }
}
