#include "audio/mp3Encoder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "audio/decodedDataBuffer.h"
#include "audio/encoderCommon.h"
#include "config/config.h"
#include "platform/mp3EncoderKit.h"
#include "support/circularBuffer.h"
#include "support/thread.h"

namespace {
const char* const TAG = "[MP3ENC]";

std::string makeName(int sampleRate, int channels, int bitRate)
{
    return std::string(TAG) + " " + std::to_string(std::rand()) + "/" + std::to_string(sampleRate) +
           "/" + std::to_string(channels) + "/" + std::to_string(bitRate);
}

// Raised when the stop flag ends a wait; not an error.
struct stopRequested {};
}

mp3enc::mp3enc(bool registerEncoder, int sampleRate, int channels, int bitRate, int quality, int mode,
               const std::string& endpointName)
    : encoderBase(registerEncoder, sampleRate, channels),
      m_circBuff(new encoderOutputBuffer(ringBytes)),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_quality(quality),
      m_mode(mode),
      m_name(makeName(sampleRate, channels, bitRate)),
      m_endpointName(endpointName)
{
}

mp3enc::~mp3enc()
{
    if (m_bytesIn != 0) {
        const uint64_t bps = (m_bytesOut * 16u * static_cast<uint64_t>(m_sampleRate) *
                              static_cast<uint64_t>(m_channels)) / m_bytesIn;
        encoderLog::info(m_name + " bIn=" + std::to_string(m_bytesIn) + " bOut=" + std::to_string(m_bytesOut) +
                         " bps=" + std::to_string(bps) + " Bps=" + std::to_string(bps / 8));
    }
    MP3ENC_Close(m_instance);
    m_instance = nullptr;
}

void mp3enc::setup()
{
    mp3Setup();
}

void mp3enc::mp3Setup()
{
    if (m_instance) return;
    if (!m_floatBuffer) m_floatBuffer.reset(new float[maxLoadBytes / 2]);

    MP3ENC_LibInfo info;
    MP3ENC_GetLibInfo(&info);
    encoderLog::info(m_name + " " + MP3ENC_LibraryName() + " MP3 encoder V" + info.version + " (build " +
                     info.date + ")");

    const int r = MP3ENC_Open(&m_instance, m_sampleRate, m_bitRate, m_channels, m_quality, m_mode);
    if (r != 0) {
        m_instance = nullptr;
        throw std::runtime_error("mp3Setup Error opening mp3 encoder instance. code=" + std::to_string(r));
    }
    if (MP3ENC_Init(m_instance, &m_samplesForNextFrame) != 0)
        throw std::runtime_error("mp3Setup Error initializing mp3 encoder instance.");
}

encoderOutputBuffer* mp3enc::outputBuffer()
{
    return m_circBuff.get();
}

int mp3enc::bitRate()
{
    return m_bitRate;
}

unsigned mp3enc::demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output,
                                unsigned outputCapacity)
{
    inputBytes &= ~1u; // whole samples only: a stray byte would never be taken
    if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
    float* const buffer = m_floatBuffer.get();
    unsigned total = 0;

    if (inputBytes == 0) {
        for (;;) {
            uint32_t none = 0, produced = 0;
            m_samplesForNextFrame = 0;
            if (MP3ENC_EncodeFrame(m_instance, buffer, &none, &m_samplesForNextFrame, outputCapacity, output,
                                   &produced) != 0)
                throw std::runtime_error("demand_process Encoding failed");
            total += produced;
            if (produced == 0) return total;
            outputCapacity -= produced;
            if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
            output += produced;
        }
    }

    if (!buffer) throw std::runtime_error("demand_process Encoding failed"); // not set up
    uint32_t pending = 0;
    const float* position = buffer;
    for (;;) {
        if (pending == 0) {
            const unsigned samples = std::min(inputBytes, maxLoadBytes) / 2;
            encoderPcm::toFloat(input, samples, buffer);
            input += samples;
            inputBytes -= 2 * samples;
            pending = samples;
            position = buffer;
        }
        const uint32_t before = pending;
        uint32_t produced = 0;
        m_samplesForNextFrame = 0;
        if (MP3ENC_EncodeFrame(m_instance, position, &pending, &m_samplesForNextFrame, outputCapacity, output,
                               &produced) != 0)
            throw std::runtime_error("demand_process Encoding failed");
        total += produced;
        if (inputBytes == 0 && pending == 0) return total;
        outputCapacity -= produced;
        if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer exceeded");
        output += produced;
        position += before - pending;
    }
}

void mp3enc::encodeLoop(uint8_t* work)
{
    decodedDataBuffer& pcm = *g_decodedDataBuffer;
    float* const buffer = m_floatBuffer.get();
    uint32_t pending = 0;
    const float* position = buffer;
    const double pcmBytesPerSecond = static_cast<double>(m_sampleRate) * m_channels * 2.0;

    while (!stopping()) {
        unsigned waitCycles = 0, outWaitCycles = 0;
        uint32_t loaded = 0;
        const uint32_t entry = pending;

        if (pending == 0) {
            while (pcm.encoderDataAvailable(this) == 0) {
                if (stopping()) throw stopRequested();
                selectSleep(0, 2000);
                ++waitCycles;
            }
            loaded = pcm.encoderDataAvailable(this);
            const int16_t* p = pcm.encoderDataPtr(this);
            const uint32_t samples = std::min<uint32_t>(loaded, maxLoadBytes) / 2;
            encoderPcm::toFloat(p, samples, buffer);
            position = buffer;
            pending = samples;
            pcm.encoderDataConsumed(this, 2 * samples);
        }

        const uint32_t before = pending;
        uint32_t outputBytes = 0;
        m_samplesForNextFrame = 0;
        if (MP3ENC_EncodeFrame(m_instance, position, &pending, &m_samplesForNextFrame, workBytes, work,
                               &outputBytes) != 0)
            throw std::runtime_error("operator() Encoding failed");

        const uint32_t consumed = before - pending;
        m_bytesIn += 2u * consumed;
        m_bytesOut += outputBytes;

        if (outputBytes > 0) {
            while (m_circBuff->freeSpace() < outputBytes) {
                if (stopping()) throw stopRequested();
                selectSleep(0, 2000);
                ++outWaitCycles;
            }
            if (m_circBuff->write(work, outputBytes) != outputBytes)
                throw std::runtime_error(
                    "operator() internal error, m_circBuff.write(mp3_output_buffer,output_bytes) != output_bytes");
        }

        if (m_bytesIn > 1000000)
            m_circBuff->setMeasuredRate((8.0 * static_cast<double>(m_bytesOut)) /
                                        (static_cast<double>(m_bytesIn) / pcmBytesPerSecond));

        if (g_config.mp3encdebug())
            encoderLog::debug(m_name + " wait cycles=" + std::to_string(waitCycles) + " entry bytes=" +
                              std::to_string(2u * entry) + " bytes_loaded_from_link=" + std::to_string(loaded) +
                              " bytes generated=" + std::to_string(outputBytes) + " left=" +
                              std::to_string(2u * pending) + " srfnf=" + std::to_string(m_samplesForNextFrame) +
                              " out wait cycles=" + std::to_string(outWaitCycles));
        position += consumed;
    }
}

int mp3enc::operator()()
{
    std::unique_ptr<uint8_t[]> work(new uint8_t[workBytes]);
    try {
        if (!stopping()) {
            bool ready = false;
            try {
                mp3Setup();
                ready = true;
            } catch (const std::exception& e) {
                // A refused endpoint is reported and ends only this encoder: the others go on.
                encoderLog::error(m_name + " " + e.what() + encoderLog::endpointSuffix(m_endpointName));
            }
            if (ready) {
                encoderLog::info(m_name + " mp3 setup complete");
                encodeLoop(work.get());
            }
        }
    } catch (const stopRequested&) {
    } catch (const std::exception& e) {
        encoderLog::error(m_name + " " + e.what());
        setStopFlag(true);
    } catch (...) {
        encoderLog::error(m_name + " Unknown exception");
        setStopFlag(true);
    }
    work.reset();
    encoderLog::info(m_name + " Exiting encoder thread");
    threadEnded();
    return 0;
}
