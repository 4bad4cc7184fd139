/*
 * Converts PCM blocks by walking an exact fractional position through the input. process either
 * copies the block or runs interpolating, which for every output frame advances the position by
 * m_step, pulls in input frames until m_consumed reaches its whole part, and weights the last four
 * samples by its fraction. Position, history and filters live on between calls, so blocks must be
 * passed in stream order. reconfigure resets all of these, but not the byte and time totals.
 */
#include "audio/resampler.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "audio/antiAliasFilter.h"
#include "support/logLimit.h"
#include "support/logTag.h"

namespace {

inline constexpr logTag kResamplerTag{"[RESAMPLER]"};

std::string formatText(int inRate, int inChannels, const char* joiner, int outRate, int outChannels) {
    return std::to_string(inRate) + "/" + std::to_string(inChannels) + joiner + std::to_string(outRate) + "/" +
           std::to_string(outChannels);
}

// The interpolating path only knows mono and stereo, and a rate of 0 would
// divide by zero in the counters; refuse both before anything changes.
void checkFormat(int rate, int channels) {
    if (rate <= 0) throw std::runtime_error("configure unsupported sample rate " + std::to_string(rate));
    if (channels != 1 && channels != 2)
        throw std::runtime_error("configure unsupported channel count " + std::to_string(channels));
}

} // namespace

void commonDenominator(rational64& a, rational64& b) {
    // Saved first because a's denominator changes before b is scaled by it: 1/2 and 1/3 become 3/6
    // and 2/6.
    const std::int64_t oldADenominator = a.denominator;
    a.numerator *= b.denominator;
    a.denominator *= b.denominator;
    b.numerator *= oldADenominator;
    b.denominator *= oldADenominator;
}

rational64& rational64::operator+=(rational64 b) {
    // b is a copy, so scaling it leaves the caller's value alone. The first step added to a
    // position of 0/1 gives it the output rate as denominator; later additions take the short way.
    if (denominator != b.denominator) commonDenominator(*this, b);
    numerator += b.numerator;
    return *this;
}

rational64& rational64::operator-=(std::int64_t n) {
    if (denominator == 1) {
        numerator -= n;
    } else {
        rational64 whole(n);
        commonDenominator(whole, *this); // whole becomes n*den/den, *this keeps its value over den*1
        numerator -= whole.numerator;
    }
    return *this;
}

resampler::resampler(int inRate, int inChannels, int outRate, int outChannels)
    : m_formatLog(new limitedLog(kResamplerTag)) {
    checkFormat(inRate, inChannels);
    checkFormat(outRate, outChannels);
    reconfigure(inRate, inChannels, outRate, outChannels);
}

resampler::~resampler() {
    try {
        // Writes out what the limited log still holds back before it is destroyed.
        m_formatLog->flush();
        std::ostringstream text;
        text << "tIn=" << m_secondsIn << " tOut=" << m_secondsOut << " bIn=" << m_bytesIn
             << " bOut=" << m_bytesOut;
        kResamplerTag.info(text.str());
    } catch (...) {
        // Nothing can be reported from a destructor; the line is only statistics.
    }
}

void resampler::setInputFormat(int inRate, int inChannels) {
    if (inRate != m_inRate || inChannels != m_inChannels) configure(inRate, inChannels, m_outRate, m_outChannels);
}

void resampler::configure(int inRate, int inChannels, int outRate, int outChannels) {
    // An unchanged format must return here, since a reset in mid-stream would silence the history
    // and break the waveform.
    if (inRate == m_inRate && inChannels == m_inChannels && outRate == m_outRate && outChannels == m_outChannels)
        return;
    checkFormat(inRate, inChannels);
    checkFormat(outRate, outChannels);
    reconfigure(inRate, inChannels, outRate, outChannels);
}

// Callers check the formats first: the output rate becomes a denominator here.
void resampler::reconfigure(int inRate, int inChannels, int outRate, int outChannels) {
    m_passThrough = inRate == outRate && inChannels == outChannels;
    if (m_passThrough)
        m_formatLog->info("Deactivated " + formatText(inRate, inChannels, " == ", inRate, inChannels));
    else
        m_formatLog->info("Resampling " + formatText(inRate, inChannels, " == ", outRate, outChannels));
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_outRate = outRate;
    m_outChannels = outChannels;
    // Input frames per output frame, for example 44100/48000.
    m_step = rational64(inRate, outRate);
    std::memset(m_history, 0, sizeof m_history);
    // Filters are made afresh, so no samples of the old format linger in them; channels that need
    // none get null.
    for (int c = 0; c < 2; ++c)
        m_lowPass[c].reset(outRate < inRate && c < inChannels ? new antiAliasFilter(inRate, outRate) : nullptr);
    m_position = rational64();
    m_fraction = rational64();
    m_target = 0;
    m_consumed = 0;
    m_starved = false;
}

unsigned resampler::process(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outCapacity) {
    // Input is counted before the conversion, so a call that throws has added to the input totals
    // but not to the output totals.
    m_bytesIn += inBytes;
    // Bytes over channels, over two bytes a sample, over the rate: 17,640 bytes of 44100 Hz stereo
    // are 0.1 s.
    m_secondsIn += static_cast<double>(static_cast<long double>(inBytes) / m_inChannels * 0.5L / m_inRate);
    const unsigned produced =
        m_passThrough ? nullFunc(in, inBytes, out, outCapacity) : interpolating(in, inBytes, out, outCapacity);
    m_bytesOut += produced;
    m_secondsOut += static_cast<double>(static_cast<long double>(produced) / m_outChannels * 0.5L / m_outRate);
    return produced;
}

unsigned resampler::nullFunc(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outCapacity) {
    // Checked before the copy, so nothing is written when the output is too small.
    if (inBytes > outCapacity) throw std::runtime_error("_nullFunc output limit exceeded");
    if (inBytes) std::memcpy(out, in, inBytes);
    return inBytes;
}

// Expects m_fraction to be at least 0 and below 1, which keeps the row within 0 to 127:
// 40200/48000 gives 107.
std::int32_t resampler::interpolate4(const std::int32_t* h) const noexcept {
    // The fraction's denominator is the output rate, so the phase is exact in
    // integers; for output rates up to 262144 Hz this is the same phase a
    // single-precision 128 * fraction would give.
    const std::int64_t phase = (128 * m_fraction.numerator) / m_fraction.denominator;
    const std::int32_t* c = resamplerKernel[phase];
    const std::int32_t acc = h[0] * c[0] + h[1] * c[1] + h[2] * c[2] + h[3] * c[3];
    // Scales the result to nine tenths: a Q15 sum of 1000 * 32768 comes out as 900. The cast drops
    // the fraction toward zero before the shift rounds down.
    const std::int32_t y = static_cast<std::int32_t>(static_cast<double>(acc) * 0.9);
    return y >> 15; // arithmetic: rounds toward minus infinity
}

unsigned resampler::interpolating(const std::int16_t* in, unsigned inBytes, std::int16_t* out,
                                  unsigned outCapacity) {
    if (inBytes == 0) return 0;

    // Only whole input frames are read: a stray half frame must never make
    // the loop below read past the input.
    const unsigned frameBytes = 2u * static_cast<unsigned>(m_inChannels);
    // Counts samples, not frames: 10 bytes of stereo hold two whole frames, so 4.
    std::size_t remaining = static_cast<std::size_t>(inBytes / frameBytes) * m_inChannels;
    const std::size_t limit = outCapacity / 2;
    const std::size_t outChannels = static_cast<std::size_t>(m_outChannels);
    std::size_t produced = 0;
    const std::int16_t* next = in;

    // Ends as soon as the input is used up, even if the next output would need no new input; the
    // next call then produces it.
    while (remaining != 0) {
        // After a starved call the position has already moved to the unfinished output, and a
        // second step would skip one. From 44100 to 48000 Hz the first position is 0 and
        // 44100/48000, which takes no input; the second is 88200/48000, so target 1 and fraction
        // 40200/48000.
        if (!m_starved) {
            m_position += m_step;
            m_target = m_position.integerPart();
            m_fraction = m_position;
            m_fraction -= m_target;
        }
        m_starved = false;

        while (m_consumed < m_target) {
            if (remaining == 0) {
                m_starved = true; // this frame is completed by the next call
                break;
            }
            // Oldest sample first, as the kernel rows expect. With mono input the second row just
            // stays zero.
            for (auto& channel : m_history) {
                channel[0] = channel[1];
                channel[1] = channel[2];
                channel[2] = channel[3];
            }
            // The filter sees every input sample in order, including those that lie between two
            // outputs when the rate drops.
            m_history[0][3] = m_lowPass[0] ? m_lowPass[0]->push(*next) : *next;
            ++next;
            if (m_inChannels == 2) {
                m_history[1][3] = m_lowPass[1] ? m_lowPass[1]->push(*next) : *next;
                ++next;
            }
            remaining -= static_cast<std::size_t>(m_inChannels);
            ++m_consumed;
        }
        if (m_starved) break;

        // Position and history have moved on by now, so a call that throws cannot simply be
        // repeated with the same input.
        if (produced + outChannels > limit) throw std::runtime_error("_resampler output limit exceeded");
        const std::int32_t left = interpolate4(m_history[0]);
        if (m_inChannels == 1) {
            out[produced] = static_cast<std::int16_t>(left);
            if (outChannels == 2) out[produced + 1] = static_cast<std::int16_t>(left);
        } else {
            const std::int32_t right = interpolate4(m_history[1]);
            if (outChannels == 2) {
                out[produced] = static_cast<std::int16_t>(left);
                out[produced + 1] = static_cast<std::int16_t>(right);
            } else {
                // The sum is taken in 32 bits, so two loud channels cannot overflow before the
                // halving.
                out[produced] = static_cast<std::int16_t>((left + right) / 2);
            }
        }
        produced += outChannels;
    }

    const unsigned outBytes = static_cast<unsigned>(2 * produced);
    if (g_config.resamplerdebug())
        kResamplerTag.debug(formatText(m_inRate, m_inChannels, "->", m_outRate, m_outChannels) + " " +
                            std::to_string(inBytes) + "->" + std::to_string(outBytes));
    return outBytes;
}
