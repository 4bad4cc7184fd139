#pragma once
// Block-wise conversion of interleaved 16-bit PCM between sample rates and
// between mono and stereo. State is kept across blocks, so a stream cut into
// any blocks of whole frames converts exactly as one long block would. Output
// positions are exact fractions of the input sample period: no drift however
// long the stream runs.
//
// One instance is used by one thread at a time; it has no lock.

#include <cstdint>
#include <memory>

class antiAliasFilter;
class limitedLog;

// Exact fraction, never reduced. The resampler keeps every position at the
// output rate as denominator, so additions are plain numerator additions.
struct rational64 {
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;

    rational64() = default;
    rational64(std::int64_t n) : numerator(n) {}
    rational64(std::int64_t n, std::int64_t d) : numerator(n), denominator(d) {}

    rational64& operator/=(std::int64_t n) { denominator *= n; return *this; }
    std::int64_t integerPart() const { return numerator / denominator; }
    long double asLongDouble() const {
        return static_cast<long double>(numerator) / static_cast<long double>(denominator);
    }
    rational64& operator+=(rational64 b);
    rational64& operator-=(std::int64_t n);
};

// Brings a and b to the common denominator a.den * b.den (both change).
void commonDenominator(rational64& a, rational64& b);

// 128 phases of a symmetric smoothing 4-tap kernel in Q15; row i serves
// fractions i/128 up to (i+1)/128 and weights a history oldest first.
extern const std::int32_t resamplerKernel[128][4];

// Lowering the rate, the input is low-passed below the output's Nyquist
// frequency first (antiAliasFilter), so that nothing above it folds back.
class resampler {
public:
    // Rates must be above 0 and channel counts 1 or 2 on both sides; anything
    // else throws std::runtime_error starting "configure".
    resampler(int inRate, int inChannels, int outRate, int outChannels);
    ~resampler();
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;

    // Converts inBytes of input (whole input frames) into out; returns the
    // output bytes. Throws "_nullFunc output limit exceeded" or
    // "_resampler output limit exceeded" when outCapacity is too small.
    unsigned process(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outCapacity);

    // Reconfigures (and resets the interpolation) when the input format differs.
    void setInputFormat(int inRate, int inChannels);
    // Does nothing when all four equal the current formats; else logs the
    // choice, stores the formats and resets the interpolation state.
    void configure(int inRate, int inChannels, int outRate, int outChannels);

    bool isPassThrough() const noexcept { return m_passThrough; }
    int inRate() const noexcept { return m_inRate; }
    int inChannels() const noexcept { return m_inChannels; }
    int outRate() const noexcept { return m_outRate; }
    int outChannels() const noexcept { return m_outChannels; }
    std::uint64_t bytesIn() const noexcept { return m_bytesIn; }
    std::uint64_t bytesOut() const noexcept { return m_bytesOut; }

private:
    unsigned nullFunc(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outCapacity);
    unsigned interpolating(const std::int16_t* in, unsigned inBytes, std::int16_t* out, unsigned outCapacity);
    std::int32_t interpolate4(const std::int32_t* h) const noexcept;
    void reconfigure(int inRate, int inChannels, int outRate, int outChannels);

    std::int32_t m_history[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    // One per input channel while the output rate is below the input rate.
    std::unique_ptr<antiAliasFilter> m_lowPass[2];
    int m_inRate = 0;
    int m_outRate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    double m_secondsIn = 0.0;
    double m_secondsOut = 0.0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
    rational64 m_step;
    std::int64_t m_target = 0;
    std::int64_t m_consumed = 0;
    rational64 m_position;
    rational64 m_fraction;
    bool m_starved = false;
    bool m_passThrough = true;
    // The format lines: a stream whose format keeps changing must not fill the log.
    std::unique_ptr<limitedLog> m_formatLog;
};
