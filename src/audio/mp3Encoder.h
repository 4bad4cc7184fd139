#pragma once
// The MPEG audio Layer III encoder of an endpoint whose encoder setting is "mp3" or "mpeg":
// constant bit rate at the endpoint's own sample rate and channel count, through our MP3 kit
// (src/platform). As a threaded encoder it measures its output rate into its ring; a failure in
// its thread ends this encoder only, like every encoder's.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/steppedEncoder.h"
#include "platform/mp3EncoderKit.h"

class mp3enc : public steppedEncoder {
public:
    // endpointName names the endpoint in the line of a failure in the thread.
    mp3enc(bool registerEncoder, int sampleRate, int channels, int bitRate, int quality, int mode,
           const std::string& endpointName = std::string());
    // Logs the statistics line when PCM was consumed, closes the kit, unregisters.
    ~mp3enc() override;

    // Opens the kit instance (mp3Setup). Throws "mp3Setup Error opening mp3 encoder instance.
    // code=<n>" when the kit refuses the settings, "mp3Setup Error initializing mp3 encoder
    // instance." when its initialisation fails.
    void setup() override;
    void noop() override {}
    // Throws "demand_process output buffer exceeded" when outputCapacity is 0 or filled while
    // input remains, "demand_process Encoding failed" when the kit fails.
    unsigned demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output,
                            unsigned outputCapacity) override;
    encoderOutputBuffer* outputBuffer() override;
    int bitRate() override;

    // "[MP3ENC] <random>/<rate>/<channels>/<bit rate>", the prefix of every log line.
    const std::string& name() const noexcept { return m_name; }

    static constexpr unsigned ringBytes = 262144;
    static constexpr unsigned maxLoadBytes = 65536;  // PCM taken per load
    static constexpr unsigned workBytes = 65536;     // output of one encode step

protected:
    // The thread's steps: a load of up to maxLoadBytes is taken from the reader at once and
    // offered to the kit over as many steps as it needs; "operator() Encoding failed" when the
    // kit fails.
    threadTexts texts() const override;
    uint32_t workBufferBytes() const noexcept override { return workBytes; }
    bool wantsPcm() const noexcept override { return m_pending == 0; }
    uint32_t loadPcm(const int16_t* pcm, uint32_t availableBytes) override;
    stepResult encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work) override;
    // The measured rate and, with mp3encdebug, the step's debug line.
    void stepDone(unsigned pcmWaitCycles, unsigned ringWaitCycles) override;

private:
    void mp3Setup();
    // One call of the kit on *pending samples at in, lowering *pending by those taken; returns the
    // bytes written to out. A kit failure throws failure.
    uint32_t encodeFrame(const float* in, uint32_t* pending, uint32_t capacity, uint8_t* out, const char* failure);

    mp3EncoderHandle m_instance;
    uint32_t m_samplesForNextFrame = 0;
    std::unique_ptr<encoderOutputBuffer> m_circBuff;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    int m_quality;
    int m_mode;
    std::string m_name;
    std::unique_ptr<float[]> m_floatBuffer; // maxLoadBytes / 2 values, from mp3Setup on
    uint64_t m_bytesIn = 0;                 // PCM bytes the kit took in the thread body
    uint64_t m_bytesOut = 0;                // encoded bytes it produced there

    // The thread's place in the current load, and what its last step did (for the debug line).
    uint32_t m_pending = 0; // converted samples the kit has not taken yet
    const float* m_position = nullptr;
    uint32_t m_entryPending = 0;
    uint32_t m_loadedBytes = 0;
    uint32_t m_stepOutput = 0;
    bool m_loadedThisStep = false; // loadPcm ran for the coming encodeStep
};
