#pragma once
// The AAC encoder of an endpoint whose encoder setting is "aacp", through our AAC kit
// (src/platform). The audio object type follows the bit rate (aacObjectType); only AAC-LC can
// be encoded here, so HE-AAC and HE-AAC v2 choices are encoded as AAC-LC at the same bit rate,
// with one warning. Unlike the MP3 encoder it never sets the ring's measured rate.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/steppedEncoder.h"
#include "platform/aacEncoderKit.h"

// Audio object type for a bit rate in bit/s: up to 40 kbit/s (integer kbit/s) 29 (HE-AAC v2),
// up to 80 kbit/s 5 (HE-AAC), above that 2 (AAC-LC).
int aacObjectType(int bitRate) noexcept;
// The kit's channel mode: 1 -> 1; 2 -> 64 with object type 29, else 2; 3..6 -> themselves;
// 8 -> 7; every other count 0.
int aacChannelMode(int channels, int objectType) noexcept;

class aacenc : public steppedEncoder {
public:
    // endpointName names the endpoint in the line of a failure in the thread.
    aacenc(bool registerEncoder, int sampleRate, int channels, int bitRate,
           const std::string& endpointName = std::string());
    ~aacenc() override;

    // Opens the kit instance. Throws "[AAC] Error opening AAC encoder instance" when the kit
    // refuses the settings or cannot open.
    void setup() override;
    void noop() override {}
    // Throws "demand_process output buffer overflow" when outputCapacity is 0 or filled while
    // input remains, "demand_process encoding failure" when the kit fails and
    // "demand_process buffer overflow" when it reports more than the capacity.
    unsigned demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output,
                            unsigned outputCapacity) override;
    encoderOutputBuffer* outputBuffer() override;
    int bitRate() override;

    static constexpr unsigned ringBytes = 262144;
    static constexpr unsigned maxLookBytes = 61440; // PCM looked at per step
    static constexpr unsigned workBytes = 65535;    // output of one encode step

protected:
    // The thread's steps: at most one frame of the first maxLookBytes in the reader is offered
    // per step, and what the kit does not take stays there; "operator() Encoding failed" when
    // the kit fails.
    threadTexts texts() const override;
    uint32_t workBufferBytes() const noexcept override { return workBytes; }
    stepResult encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work) override;

private:
    aacEncoderHandle m_instance;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    std::unique_ptr<encoderOutputBuffer> m_circBuff;
    std::unique_ptr<float[]> m_floatBuffer;
    uint32_t m_floatCapacity = 0; // values m_floatBuffer holds: the frame length at set-up
    uint32_t m_frameLength = 0;
};
