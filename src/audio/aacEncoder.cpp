#include "audio/aacEncoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "audio/decodedDataBuffer.h"
#include "audio/encoderCommon.h"
#include "platform/aacEncoderKit.h"
#include "support/circularBuffer.h"
#include "support/thread.h"

namespace {
const char* const OPEN_ERROR = "[AAC] Error opening AAC encoder instance";

struct stopRequested {};
}

int aacObjectType(int bitRate) noexcept
{
    const int kbps = bitRate / 1000;
    if (kbps <= 40) return 29;
    if (kbps <= 80) return 5;
    return 2;
}

int aacChannelMode(int channels, int objectType) noexcept
{
    switch (channels) {
    case 1: return 1;
    case 2: return objectType == 29 ? 64 : 2;
    case 3:
    case 4:
    case 5:
    case 6: return channels;
    case 8: return 7;
    default: return 0;
    }
}

aacenc::aacenc(bool registerEncoder, int sampleRate, int channels, int bitRate, const std::string& endpointName)
    : encoderBase(registerEncoder, sampleRate, channels),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_circBuff(new encoderOutputBuffer(ringBytes)),
      m_endpointName(endpointName)
{
}

aacenc::~aacenc()
{
    MPEG4ENC_Close(&m_instance);
}

void aacenc::setup()
{
    if (m_instance) return;
    const int objectType = aacObjectType(m_bitRate);
    const uint32_t settings[MPEG4ENC_SETTINGS_WORDS] = {
        static_cast<uint32_t>(objectType),
        static_cast<uint32_t>(m_bitRate),
        0,
        2,
        static_cast<uint32_t>(aacChannelMode(m_channels, objectType)),
        static_cast<uint32_t>(m_sampleRate),
        2,
        0,
        1024,
        0,
    };
    MPEG4ENC_Instance* handle = nullptr;
    if (MPEG4ENC_Create(&handle, settings) != 0) throw std::runtime_error(OPEN_ERROR);
    uint32_t frameLength = 0;
    if (MPEG4ENC_Open(&handle, &frameLength) != 0 || frameLength == 0) {
        MPEG4ENC_Close(&handle);
        throw std::runtime_error(OPEN_ERROR);
    }
    try {
        m_floatBuffer.reset(new float[frameLength]);
    } catch (const std::bad_alloc&) {
        MPEG4ENC_Close(&handle);
        throw std::runtime_error(OPEN_ERROR);
    }
    m_floatCapacity = frameLength;
    m_frameLength = frameLength;
    m_instance = handle;
}

encoderOutputBuffer* aacenc::outputBuffer()
{
    return m_circBuff.get();
}

int aacenc::bitRate()
{
    return m_bitRate;
}

unsigned aacenc::demand_process(const int16_t* input, unsigned inputBytes, uint8_t* output, unsigned outputCapacity)
{
    inputBytes &= ~1u; // whole samples only
    if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer overflow");
    unsigned total = 0;
    uint32_t taken = 0, held = 0;

    if (inputBytes == 0) {
        for (;;) {
            uint32_t produced = outputCapacity;
            const int r = MPEG4ENC_Encode(m_instance, m_floatBuffer.get(), 0, &taken, &m_frameLength, output,
                                          outputCapacity, &produced, &held);
            if (produced > outputCapacity) throw std::runtime_error("demand_process buffer overflow");
            if (produced == 0 && r == 0) return total;
            if (r != 0) throw std::runtime_error("demand_process encoding failure");
            outputCapacity -= produced;
            if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer overflow");
            total += produced;
            output += produced;
        }
    }

    for (;;) {
        // The kit never asks for more than the buffer made at set-up holds.
        const uint32_t n = std::min({inputBytes / 2, m_frameLength, m_floatCapacity});
        encoderPcm::toFloat(input, n, m_floatBuffer.get());
        uint32_t produced = outputCapacity;
        if (MPEG4ENC_Encode(m_instance, m_floatBuffer.get(), n, &taken, &m_frameLength, output, outputCapacity,
                            &produced, &held) != 0)
            throw std::runtime_error("demand_process encoding failure");
        if (produced > outputCapacity) throw std::runtime_error("demand_process buffer overflow");
        total += produced;
        taken = std::min(taken, n);
        inputBytes -= 2 * taken;
        input += taken;
        if (inputBytes == 0) return total;
        outputCapacity -= produced;
        if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer overflow");
        output += produced;
    }
}

void aacenc::encodeLoop(uint8_t* work)
{
    decodedDataBuffer& pcm = *g_decodedDataBuffer;
    while (!stopping()) {
        uint32_t available;
        while ((available = pcm.encoderDataAvailable(this)) < 2) {
            // A lone byte is not a sample: offering 0 values would flush the codec.
            if (stopping()) throw stopRequested();
            selectSleep(0, 2000);
        }
        const int16_t* p = pcm.encoderDataPtr(this);
        available = std::min(available, maxLookBytes);
        const uint32_t n = std::min({available / 2, m_frameLength, m_floatCapacity});
        encoderPcm::toFloat(p, n, m_floatBuffer.get());

        uint32_t taken = 0, length = 0, held = 0;
        if (MPEG4ENC_Encode(m_instance, m_floatBuffer.get(), n, &taken, &m_frameLength, work, workBytes, &length,
                            &held) != 0)
            length = 0; // that call's output is dropped; what it took still counts as taken
        pcm.encoderDataConsumed(this, 2 * std::min(taken, n));

        if (length > 0) {
            while (m_circBuff->freeSpace() < length) {
                if (stopping()) throw stopRequested();
                selectSleep(0, 2000);
            }
            if (m_circBuff->write(work, length) != length)
                throw std::runtime_error("operator() internal error, m_circBuff.write(out,length) != length");
        }
    }
}

int aacenc::operator()()
{
    std::unique_ptr<uint8_t[]> work(new uint8_t[workBytes]);
    try {
        if (!stopping()) {
            bool ready = false;
            try {
                setup();
                ready = true;
            } catch (const std::exception& e) {
                encoderLog::error(e.what() + encoderLog::endpointSuffix(m_endpointName));
            }
            if (ready) {
                encoderLog::info("[AAC] AAC setup complete");
                encodeLoop(work.get());
            }
        }
    } catch (const stopRequested&) {
    } catch (const std::exception& e) {
        encoderLog::error(e.what());
    } catch (...) {
        encoderLog::error("operator() Unknown exception");
    }
    work.reset();
    encoderLog::info("[AAC] Exiting encoder thread");
    threadEnded();
    return 0;
}
