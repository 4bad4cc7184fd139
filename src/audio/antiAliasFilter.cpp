#include "audio/antiAliasFilter.h"

#include <cmath>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

const double kPi = 3.14159265358979323846;
// Stopband attenuation the design aims at, in dB; Q15 taps keep about this.
const double kAttenuationDb = 70.0;
// The passband ends at this share of the output's Nyquist frequency, where
// the transition band begins; it ends at that frequency.
const double kPassbandShare = 0.9;
// Enough for 96 kHz down to 8 kHz; a longer filter would cost more per
// sample than the few such endpoints are worth, and widens the band instead.
const std::size_t kMaxTaps = 1023;
// Taps in Q14: the sum of their magnitudes stays below 2^31 / 32768, so any
// input sums in 32 bits (Q15 would not: the magnitudes reach 2.3 times the
// DC gain).
const int kTapBits = 14;
const long kUnity = 1L << kTapBits;

// Modified Bessel function of the first kind, order 0, by its series.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64 && term > sum * 1e-12; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

std::vector<std::int16_t> design(int inRate, int outRate) {
    const double nyquist = outRate / 2.0;
    const double transition = 2.0 * kPi * (1.0 - kPassbandShare) * nyquist / inRate; // rad/sample
    std::size_t n = static_cast<std::size_t>(std::ceil((kAttenuationDb - 8.0) / (2.285 * transition))) + 1;
    n |= 1; // odd: a whole-sample delay
    if (n > kMaxTaps) n = kMaxTaps;
    const double cutoff = (1.0 + kPassbandShare) / 2.0 * nyquist / inRate; // cycles/sample
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double middle = (n - 1) / 2.0;

    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = i - middle;
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * t) / (kPi * t);
        const double r = t / middle;
        h[i] = sinc * besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
    }
    double sum = 0.0;
    for (double v : h) sum += v;

    std::vector<std::int16_t> taps(n);
    long total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        taps[i] = static_cast<std::int16_t>(std::lround(h[i] / sum * kUnity));
        total += taps[i];
    }
    // The rounding's remainder goes to the middle tap, so DC passes exactly.
    taps[n / 2] = static_cast<std::int16_t>(taps[n / 2] + (kUnity - total));
    return taps;
}

} // namespace

antiAliasFilter::antiAliasFilter(int inRate, int outRate) {
    if (inRate <= 0 || outRate <= 0 || outRate >= inRate)
        throw std::logic_error("antiAliasFilter needs an output rate below the input rate");
    m_taps = design(inRate, outRate);
    long magnitude = 0;
    for (std::int16_t t : m_taps) magnitude += t < 0 ? -t : t;
    if (magnitude >= (1L << 31) / 32768) throw std::logic_error("antiAliasFilter taps too large for 32-bit sums");
    m_line.assign(2 * m_taps.size(), 0);
}

std::int16_t antiAliasFilter::push(std::int16_t x) noexcept {
    const std::size_t n = m_taps.size();
    // The window m_line[m_pos .. m_pos + n) runs from the newest sample back.
    m_pos = m_pos == 0 ? n - 1 : m_pos - 1;
    m_line[m_pos] = x;
    m_line[m_pos + n] = x;
    const std::int16_t* window = m_line.data() + m_pos;
    const std::int16_t* h = m_taps.data();
    std::int32_t acc = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    // Eight products at a time, summed in pairs into four 32-bit lanes.
    __m128i lanes = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        lanes = _mm_add_epi32(lanes, _mm_madd_epi16(w, t));
    }
    alignas(16) std::int32_t part[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), lanes);
    acc = part[0] + part[1] + part[2] + part[3];
#endif
    for (; i < n; ++i) acc += static_cast<std::int32_t>(window[i]) * h[i];
    const std::int32_t y = (acc + (1 << (kTapBits - 1))) >> kTapBits;
    return static_cast<std::int16_t>(y > 32767 ? 32767 : (y < -32768 ? -32768 : y));
}

void antiAliasFilter::reset() noexcept {
    for (auto& v : m_line) v = 0;
    m_pos = 0;
}
