#include "audio/crossfader.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "support/logTag.h"

namespace {

inline constexpr logTag kCrossfaderTag{"[CROSSFADER]"};

std::uint64_t delayBytes(unsigned seconds, unsigned rate, unsigned channels) {
    return static_cast<std::uint64_t>(std::min(seconds, crossfader::maxSeconds)) * 2u * rate * channels;
}

std::int16_t mixSample(std::int16_t oldSample, std::int16_t newSample, double w) {
    double mix = oldSample * w + newSample * (1.0 - w);
    if (mix > 32767.0) mix = 32767.0;
    if (mix < -32768.0) mix = -32768.0;
    return static_cast<std::int16_t>(mix); // truncates towards zero
}

} // namespace

crossfader::crossfader(unsigned seconds, unsigned rate, unsigned channels)
    : m_rate(rate),
      m_channels(channels),
      m_seconds(std::min(seconds, maxSeconds)),
      m_length(delayBytes(seconds, rate, channels)),
      m_delay(static_cast<std::size_t>(m_length)) {}

crossfader::~crossfader() {
    try {
        std::ostringstream text;
        text << "in=" << static_cast<double>(m_bytesIn) << " out=" << static_cast<double>(m_bytesOut);
        kCrossfaderTag.info(text.str());
    } catch (...) {
        // Statistics only; nothing to report from a destructor.
    }
    m_delay.release();
}

void crossfader::start() noexcept {
    m_fadeRemaining = m_delay.count();
}

unsigned crossfader::process(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outSpace,
                             std::uint64_t holdLimit) {
    const unsigned offered = inBytes;
    std::size_t produced = 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    std::size_t inLeft = inBytes;
    std::size_t outLeft = outSpace;

    auto finish = [&]() {
        m_bytesIn += offered;
        m_bytesOut += produced;
        return static_cast<unsigned>(produced);
    };

    if (m_length == 0) { // no delay at all: nothing to hold or mix
        produced = std::min(inLeft, outLeft);
        if (produced) std::memcpy(dst, src, produced);
        return finish();
    }

    const std::size_t held = m_delay.count();
    if (m_fadeRemaining > held) m_fadeRemaining = held;

    if (m_fadeRemaining > 0) {
        std::size_t n = std::min({outLeft, static_cast<std::size_t>(m_fadeRemaining), held, inLeft});
        n &= ~static_cast<std::size_t>(1); // whole samples
        m_delay.readTHROW(dst, n);
        // Weights use the remaining fade before this call and integer halves,
        // so a fade split over many calls steps exactly as one call would.
        const double halfRemaining = static_cast<double>(m_fadeRemaining / 2);
        const double halfLength = static_cast<double>(m_length / 2);
        std::int16_t* mixed = reinterpret_cast<std::int16_t*>(dst);
        const std::int16_t* fresh = reinterpret_cast<const std::int16_t*>(src);
        for (std::size_t i = 0; i < n / 2; ++i) {
            const double w = (halfRemaining - static_cast<double>(i)) / halfLength;
            mixed[i] = mixSample(mixed[i], fresh[i], w);
        }
        m_fadeRemaining -= n;
        inLeft -= n;
        outLeft -= n;
        produced += n;
        if (m_fadeRemaining > 0) return finish();
        // The new samples mixed in are not held: the delay line is empty now
        // and refills from the input after the fade.
        src += n;
        dst += n;
    }

    if (inLeft == 0 || outLeft == 0) return finish();
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(m_length, holdLimit)) &
                               ~static_cast<std::size_t>(1); // whole samples
    for (;;) {
        const std::size_t count = m_delay.count();
        if (count < target) { // the line grows: this input comes out later
            const std::size_t m = std::min(inLeft, target - count);
            m_delay.writeTHROW(src, m);
            inLeft -= m;
            src += m;
            if (inLeft == 0) return finish();
            continue;
        }
        // At its hold: as much comes out as goes in.
        const std::size_t k = std::min(outLeft, inLeft);
        if (count == 0) {
            std::memcpy(dst, src, k);
        } else {
            const std::size_t step = std::min(k, count);
            m_delay.readTHROW(dst, step);
            m_delay.writeTHROW(src, step);
            outLeft -= step;
            inLeft -= step;
            produced += step;
            dst += step;
            src += step;
            if (inLeft == 0 || outLeft == 0) return finish(); // input not stored is lost: callers offer at most outSpace
            continue;
        }
        outLeft -= k;
        inLeft -= k;
        produced += k;
        dst += k;
        src += k;
        if (inLeft == 0 || outLeft == 0) return finish();
    }
}
