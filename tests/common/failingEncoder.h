#pragma once
// A codec whose encode step fails after a number of good ones, the way a kit that breaks down
// while running would: the codec's own steps until then, "operator() Encoding failed" from
// then on. Used as specific_encoder<failingStep<mp3enc>> beside ordinary encoders.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "audio/aacEncoder.h"
#include "audio/mp3Encoder.h"
#include "audio/threadedEncoder.h"

namespace enctest {

template <typename Codec>
class failingStep : public Codec {
public:
    // The codec's own constructor arguments follow goodSteps.
    template <typename... A>
    explicit failingStep(unsigned goodSteps, A&&... args) : Codec(std::forward<A>(args)...), m_goodSteps(goodSteps)
    {
    }
    // Steps that encoded, and whether the step after them was refused.
    unsigned goodStepsDone() const { return m_done.load(); }
    bool failed() const { return m_failed.load(); }

protected:
    typename Codec::stepResult encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work) override
    {
        if (m_done.load() >= m_goodSteps) {
            m_failed = true;
            throw std::runtime_error("operator() Encoding failed");
        }
        ++m_done;
        return Codec::encodeStep(pcm, availableBytes, work);
    }

private:
    const unsigned m_goodSteps;
    std::atomic<unsigned> m_done{0};
    std::atomic<bool> m_failed{false};
};

} // namespace enctest
