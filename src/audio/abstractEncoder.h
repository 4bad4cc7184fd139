#pragma once
// What every encoder shares (encoderBase) and the handle through which the server output drives
// an encoder that runs on a thread of its own (abstractEncoder).
//
// An encoder exists in two forms:
// - threaded (createEncoderThread, one per endpoint): registered with g_decodedDataBuffer from
//   its construction on; its thread pulls PCM from its reader, encodes it and writes the bytes
//   into its 256 KiB output ring, which the endpoint's broadcaster empties;
// - plain (createEncoder, for the special-file converter): not registered, no thread; the
//   caller hands it PCM through demand_process and gets the bytes back in its own buffer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class encoderOutputBuffer;
class wakeSignal;
struct endpointConfig;

class encoderBase {
public:
    // When registerEncoder is true, registers with g_decodedDataBuffer at this rate and channel
    // count; its errors pass to the caller.
    encoderBase(bool registerEncoder, int sampleRate, int channels);
    // Unregisters a registered encoder. The encoder's thread must have ended.
    virtual ~encoderBase();
    encoderBase(const encoderBase&) = delete;
    encoderBase& operator=(const encoderBase&) = delete;

    // Opens the codec instance when it is not open yet (a second call does nothing); throws
    // std::runtime_error on failure. Called by the encoder's own thread, or by the owner of a
    // plain encoder before its first demand_process.
    virtual void setup() = 0;
    virtual void noop() = 0;
    // Encodes inputBytes of 16-bit interleaved PCM (whole samples; 0 flushes the codec) into
    // the caller's buffer and returns the bytes written there. Plain encoders only; the caller
    // owns both buffers. Throws std::runtime_error ("demand_process ...") on failure.
    virtual unsigned demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output,
                                    unsigned outputCapacity) = 0;

    // Asks this encoder's thread to leave its body, beside the global stop flag. Used by the
    // owner before it joins, so that an encoder can be deleted while the program runs on.
    void requestStop() noexcept;

protected:
    // The global stop flag or this encoder's own request; tested in every wait.
    bool stopping() const noexcept;
    // What this encoder's thread sleeps on; notified by requestStop, the stop flag and whatever
    // the thread hands it to (its reader's deliveries, its ring's reads).
    wakeSignal& wakeUp() noexcept { return *m_wake; }
    // The last call of a thread body. When the body gave up on its own (neither the stop flag
    // nor requestStop ended it), the distribution buffer stops waiting for this encoder.
    void threadEnded() noexcept;

private:
    bool m_registered;
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<wakeSignal> m_wake;
};

class abstractEncoder {
public:
    virtual ~abstractEncoder() = default;
    // Starts the encoder thread. Throws std::runtime_error "thread::start() - Already exists"
    // when it runs already, "thread::start() - Could not start thread" when it cannot start.
    virtual void start() = 0;
    // Waits for the thread to end: after the global stop flag was set, or after the body gave
    // up on an error. Only after a successful start.
    virtual void join() = 0;
    // The output ring and the configured bit rate (bit/s). Both stay the same for the
    // encoder's life; any thread may call them at any time.
    virtual encoderOutputBuffer* outputBuffer() = 0;
    virtual int bitRate() = 0;
};

// True for the encoder texts below: "mp3", "mpeg" and "aacp", compared exactly.
bool isEncoderName(const std::string& type);

// A plain encoder for endpoint.encoder "mp3" or "mpeg" (MP3) and "aacp" (AAC), compared exactly;
// null for any other text. Not registered, not set up. The caller owns it.
encoderBase* createEncoder(const endpointConfig& endpoint);

// The same choice, as a threaded encoder registered with g_decodedDataBuffer at the endpoint's
// rate and channel count; its thread is not started. Null for any other text; nothing is logged.
// The caller owns it; deleting it stops and joins a thread still running.
abstractEncoder* createEncoderThread(const endpointConfig& endpoint);

// Why the endpoint's settings can make no threaded encoder, naming the setting as the
// configuration writes it ("channels_2=9, an encoder takes 1 or 2 channels"); empty when they
// can: the encoder, channels, a sample rate and a bit rate its codec takes, and for MP3 the
// quality and mode. The owner skips such an endpoint, so one mistake costs only that endpoint;
// the admin API refuses such a record. option, when given, receives the option's name
// ("channels", "mp3mode").
std::string encoderSettingsProblem(const endpointConfig& endpoint, std::string* option = nullptr);
