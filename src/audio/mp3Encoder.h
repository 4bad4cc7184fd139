#pragma once
// The MPEG audio Layer III encoder of an endpoint whose encoder setting is "mp3" or "mpeg":
// constant bit rate at the endpoint's own sample rate and channel count, through our MP3 kit
// (src/platform). As a threaded encoder it measures its output rate into its ring; an encoding
// failure in its thread stops the whole program.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/abstractEncoder.h"

struct MP3ENC_Instance;

class mp3enc : public encoderBase {
public:
    // endpointName only names the endpoint in the log line of a failed set-up.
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
    virtual encoderOutputBuffer* outputBuffer();
    virtual int bitRate();

    // The thread body: pulls PCM from this encoder's reader until the stop flag is set or an
    // error ends it. Run by Tthread<mp3enc> on the encoder's own thread.
    int operator()();

    // "[MP3ENC] <random>/<rate>/<channels>/<bit rate>", the prefix of every log line.
    const std::string& name() const noexcept { return m_name; }

    static constexpr unsigned ringBytes = 262144;
    static constexpr unsigned maxLoadBytes = 65536;  // PCM taken per load
    static constexpr unsigned workBytes = 65536;     // output of one encode step

private:
    void mp3Setup();
    void encodeLoop(uint8_t* work);

    MP3ENC_Instance* m_instance = nullptr;
    uint32_t m_samplesForNextFrame = 0;
    std::unique_ptr<encoderOutputBuffer> m_circBuff;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    int m_quality;
    int m_mode;
    std::string m_name;
    std::string m_endpointName;
    std::unique_ptr<float[]> m_floatBuffer; // maxLoadBytes / 2 values, from mp3Setup on
    uint64_t m_bytesIn = 0;                 // PCM bytes the kit took in the thread body
    uint64_t m_bytesOut = 0;                // encoded bytes it produced there
};
