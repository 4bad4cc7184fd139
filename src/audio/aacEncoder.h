#pragma once
// The AAC encoder of an endpoint whose encoder setting is "aacp", through our AAC kit
// (src/platform). The audio object type follows the bit rate (aacObjectType); only AAC-LC can
// be encoded here, so HE-AAC and HE-AAC v2 choices are encoded as AAC-LC at the same bit rate,
// with one warning. Unlike the MP3 encoder it never sets the ring's measured rate, and an error
// in its thread ends only this encoder.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/abstractEncoder.h"

struct MPEG4ENC_Instance;

// Audio object type for a bit rate in bit/s: up to 40 kbit/s (integer kbit/s) 29 (HE-AAC v2),
// up to 80 kbit/s 5 (HE-AAC), above that 2 (AAC-LC).
int aacObjectType(int bitRate) noexcept;
// The kit's channel mode: 1 -> 1; 2 -> 64 with object type 29, else 2; 3..6 -> themselves;
// 8 -> 7; every other count 0.
int aacChannelMode(int channels, int objectType) noexcept;

class aacenc : public encoderBase {
public:
    // endpointName only names the endpoint in the log line of a failed set-up.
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
    virtual encoderOutputBuffer* outputBuffer();
    virtual int bitRate();

    // The thread body. Run by Tthread<aacenc> on the encoder's own thread.
    int operator()();

    static constexpr unsigned ringBytes = 262144;
    static constexpr unsigned maxLookBytes = 61440; // PCM looked at per step
    static constexpr unsigned workBytes = 65535;    // output of one encode step

private:
    void encodeLoop(uint8_t* work);

    MPEG4ENC_Instance* m_instance = nullptr;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    std::unique_ptr<encoderOutputBuffer> m_circBuff;
    std::unique_ptr<float[]> m_floatBuffer;
    uint32_t m_floatCapacity = 0; // values m_floatBuffer holds: the frame length at set-up
    uint32_t m_frameLength = 0;
    std::string m_endpointName;
};
