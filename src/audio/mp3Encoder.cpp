/*
 * Turns 16-bit PCM into MP3 bytes by two routes that share one kit instance and one float buffer.
 * demand_process encodes a caller's whole block within one call, while the stepped route (loadPcm,
 * encodeStep, stepDone) spreads a load over several kit calls and keeps its place in m_position
 * and m_pending. Both pass through encodeFrame and need setup first, which creates the instance
 * and the buffer. Because the buffer is shared, a demand_process call in the middle of a stepped
 * load would overwrite samples still pending. Only the stepped route feeds the byte counters
 * behind the measured rate and the closing log line.
 */
#include "audio/mp3Encoder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "audio/decodedDataBuffer.h"
#include "audio/encoderCommon.h"
#include "config/config.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"

namespace {
// Encoders with equal settings are told apart in the log by the random first number; it is a label
// and not a key, since two draws can coincide.
std::string makeName(int sampleRate, int channels, int bitRate)
{
    return kMp3EncTag.line(std::to_string(std::rand()) + "/" + std::to_string(sampleRate) + "/" +
                           std::to_string(channels) + "/" + std::to_string(bitRate));
}

}

// Stores the settings and allocates the ring, no more: the kit first sees the settings in
// mp3Setup, so a refused bit rate or mode throws from there.
mp3enc::mp3enc(bool registerEncoder, int sampleRate, int channels, int bitRate, int quality, int mode,
               const std::string& endpointName)
    : steppedEncoder(registerEncoder, sampleRate, channels, endpointName),
      m_circBuff(new encoderOutputBuffer(ringBytes)),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_quality(quality),
      m_mode(mode),
      m_name(makeName(sampleRate, channels, bitRate))
{
}

mp3enc::~mp3enc()
{
    if (m_bytesIn != 0) {
        // PCM bytes / (2 * rate * channels) gives seconds and output bytes * 8 gives bits, hence
        // the 16. At 44100 Hz stereo, 1,764,000 bytes in (10 s) and 160,000 out give 128,000.
        // Multiplying before dividing keeps the integer result from losing precision.
        const uint64_t bps = (m_bytesOut * 16u * static_cast<uint64_t>(m_sampleRate) *
                              static_cast<uint64_t>(m_channels)) / m_bytesIn;
        logText::info(m_name + " bIn=" + std::to_string(m_bytesIn) + " bOut=" + std::to_string(m_bytesOut) +
                         " bps=" + std::to_string(bps) + " Bps=" + std::to_string(bps / 8));
    }
}

void mp3enc::setup()
{
    mp3Setup();
}

void mp3enc::mp3Setup()
{
    // An existing instance marks the setup as done, so a repeated call does not open a second one.
    if (m_instance) return;
    if (!m_floatBuffer) m_floatBuffer.reset(new float[maxLoadBytes / 2]);

    MP3ENC_LibInfo info;
    MP3ENC_GetLibInfo(&info);
    logText::info(m_name + " " + MP3ENC_LibraryName() + " MP3 encoder V" + info.version + " (build " +
                     info.date + ")");

    MP3ENC_Instance* opened = nullptr;
    const int r = MP3ENC_Open(&opened, m_sampleRate, m_bitRate, m_channels, m_quality, m_mode);
    if (r != 0) throw std::runtime_error("mp3Setup Error opening mp3 encoder instance. code=" + std::to_string(r));
    // The handle takes ownership before MP3ENC_Init, so a throw from there does not lose the
    // instance.
    m_instance.reset(opened);
    if (MP3ENC_Init(m_instance.get(), &m_samplesForNextFrame) != 0)
        throw std::runtime_error("mp3Setup Error initializing mp3 encoder instance.");
}

encoderOutputBuffer* mp3enc::outputBuffer()
{
    // The encoder keeps ownership: the pointer is good only while this object lives.
    return m_circBuff.get();
}

int mp3enc::bitRate()
{
    return m_bitRate;
}

uint32_t mp3enc::encodeFrame(const float* in, uint32_t* pending, uint32_t capacity, uint8_t* out, const char* failure)
{
    uint32_t produced = 0;
    // Cleared first, so that the previous call's value cannot pass for this one's.
    m_samplesForNextFrame = 0;
    if (MP3ENC_EncodeFrame(m_instance.get(), in, pending, &m_samplesForNextFrame, capacity, out, &produced) != 0)
        throw std::runtime_error(failure);
    return produced;
}

// Returns the bytes written to output. Without input it calls the kit with zero samples until a
// call yields nothing, which drains what the kit still holds; an inputBytes of 1 is rounded down
// to 0 and drains too. With input it returns once the kit has taken the last sample, without
// draining.
unsigned mp3enc::demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output,
                                unsigned outputCapacity)
{
    inputBytes &= ~1u; // whole samples only: a stray byte would never be taken
    if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
    float* const buffer = m_floatBuffer.get();
    unsigned total = 0;

    if (inputBytes == 0) {
        for (;;) {
            uint32_t none = 0;
            const uint32_t produced = encodeFrame(buffer, &none, outputCapacity, output, "demand_process Encoding failed");
            total += produced;
            if (produced == 0) return total;
            outputCapacity -= produced;
            // Only an empty call ends the drain, so output that exactly fills the buffer throws
            // here even if the kit had nothing more to give.
            if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
            output += produced;
        }
    }

    if (!buffer) throw std::runtime_error("demand_process Encoding failed"); // not set up
    uint32_t pending = 0;
    const float* position = buffer;
    for (;;) {
        // Reloads only when the kit has taken everything, because the conversion overwrites the
        // buffer from its start. For 100,000 bytes the first load is 32,768 samples and the second
        // the remaining 17,232.
        if (pending == 0) {
            const unsigned samples = std::min(inputBytes, maxLoadBytes) / 2;
            encoderPcm::toFloat(input, samples, buffer);
            input += samples;
            inputBytes -= 2 * samples;
            pending = samples;
            position = buffer;
        }
        const uint32_t before = pending;
        const uint32_t produced = encodeFrame(position, &pending, outputCapacity, output, "demand_process Encoding failed");
        total += produced;
        // Tested before the capacity, so a last call that exactly fills the output still succeeds.
        if (inputBytes == 0 && pending == 0) return total;
        outputCapacity -= produced;
        if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
        output += produced;
        position += before - pending;
    }
}

mp3enc::threadTexts mp3enc::texts() const
{
    threadTexts t;
    t.setupComplete = m_name + " mp3 setup complete";
    t.exiting = m_name + " Exiting encoder thread";
    t.failurePrefix = m_name + " ";
    t.unknownException = "Unknown exception";
    t.ringWriteError = "operator() internal error, m_circBuff.write(mp3_output_buffer,output_bytes) != output_bytes";
    return t;
}

// Returns the bytes really taken, in whole samples: 4,097 available bytes give 2,048 samples and a
// return of 4,096. m_loadedBytes keeps the amount offered, which may exceed the amount taken.
uint32_t mp3enc::loadPcm(const int16_t* pcm, uint32_t availableBytes)
{
    float* const buffer = m_floatBuffer.get();
    m_entryPending = m_pending;
    m_loadedBytes = availableBytes;
    m_loadedThisStep = true;
    const uint32_t samples = std::min<uint32_t>(availableBytes, maxLoadBytes) / 2;
    encoderPcm::toFloat(pcm, samples, buffer);
    m_position = buffer;
    m_pending = samples;
    return 2 * samples;
}

mp3enc::stepResult mp3enc::encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work)
{
    stepResult result;
    // When loadPcm has already run for this step, its bookkeeping stands. Otherwise the step
    // records its own, and loads here if nothing is pending, reporting the bytes through
    // bytesTaken.
    if (!m_loadedThisStep) {
        m_entryPending = m_pending;
        m_loadedBytes = 0;
        if (m_pending == 0) result.bytesTaken = loadPcm(pcm, availableBytes);
    }
    // Must follow the branch above, since loadPcm sets the flag there as well. Left set, it would
    // make the next step skip its load and offer the kit no samples once the pending ones ran out.
    m_loadedThisStep = false;

    const uint32_t before = m_pending;
    const uint32_t outputBytes = encodeFrame(m_position, &m_pending, workBytes, work, "operator() Encoding failed");

    // Counts only what the kit took; the rest stays for the next step. If it takes 2,304 of 32,768
    // samples, 30,464 remain pending and m_bytesIn grows by 4,608.
    const uint32_t consumed = before - m_pending;
    m_bytesIn += 2u * consumed;
    m_bytesOut += outputBytes;
    m_position += consumed;
    m_stepOutput = outputBytes;
    result.outputBytes = outputBytes;
    return result;
}

void mp3enc::stepDone(unsigned pcmWaitCycles, unsigned ringWaitCycles)
{
    // No rate is reported for the first million PCM bytes, about 5.7 s at 44100 Hz stereo, where
    // an average would rest on little data. After that it is the average over the whole run, in
    // bits per second of audio and not of elapsed time.
    if (m_bytesIn > 1000000) {
        const double pcmBytesPerSecond = static_cast<double>(m_sampleRate) * m_channels * 2.0;
        m_circBuff->setMeasuredRate((8.0 * static_cast<double>(m_bytesOut)) /
                                    (static_cast<double>(m_bytesIn) / pcmBytesPerSecond));
    }
    if (g_config.mp3encdebug())
        logText::debug(m_name + " wait cycles=" + std::to_string(pcmWaitCycles) + " entry bytes=" +
                       std::to_string(2u * m_entryPending) + " bytes_loaded_from_link=" + std::to_string(m_loadedBytes) +
                       " bytes generated=" + std::to_string(m_stepOutput) + " left=" + std::to_string(2u * m_pending) +
                       " srfnf=" + std::to_string(m_samplesForNextFrame) +
                       " out wait cycles=" + std::to_string(ringWaitCycles));
}
