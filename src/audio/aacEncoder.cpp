/*
 * Encodes 16-bit PCM to AAC through a kit instance that setup opens. The encoder thread works
 * through encodeStep, a direct caller through demand_process; both convert samples to floats in
 * m_floatBuffer, offer at most one frame, and advance by what the kit reports as taken rather than
 * by what was offered. setup has to succeed before either, because it creates both the instance
 * and the float buffer.
 */
#include "audio/aacEncoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/decodedDataBuffer.h"
#include "audio/encoderCommon.h"
#include "support/circularBuffer.h"

namespace {
const std::string& openError()
{
    static const std::string text = kAacTag.line("Error opening AAC encoder instance");
    return text;
}
}

int aacObjectType(int bitRate) noexcept
{
    // Integer division drops the remainder: 40999 bit/s gives 40 and still selects 29, while 41000
    // gives 41 and selects 5.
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
    : steppedEncoder(registerEncoder, sampleRate, channels, endpointName),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_circBuff(new encoderOutputBuffer(ringBytes))
{
}

// Defined here because unique_ptr needs the complete encoderOutputBuffer type to delete the ring.
aacenc::~aacenc() = default;

void aacenc::setup()
{
    // m_instance is assigned last, so a setup that threw leaves it empty and the next call starts
    // afresh.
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
    MPEG4ENC_Instance* created = nullptr;
    if (MPEG4ENC_Create(&created, settings) != 0) throw std::runtime_error(openError());
    aacEncoderHandle handle(created); // closed on every failure below
    uint32_t frameLength = 0;
    MPEG4ENC_Instance* opening = handle.get();
    // A frame length of 0 counts as a failure: n would then be 0 in every encode call and no input
    // would be consumed.
    if (MPEG4ENC_Open(&opening, &frameLength) != 0 || frameLength == 0) throw std::runtime_error(openError());
    try {
        m_floatBuffer.reset(new float[frameLength]);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(openError());
    }
    m_floatCapacity = frameLength;
    m_frameLength = frameLength;
    m_instance = std::move(handle);
}

// The ring is made in the constructor, so the pointer is valid before setup; the encoder keeps
// ownership.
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

    // Flush: the kit is called with no samples until it succeeds without producing anything. The
    // buffer must be larger than the flushed output: with 1000 bytes of room, 600 then 0 returns
    // 600, but 600 then 400 throws because no room is left for the call that would confirm the
    // end.
    if (inputBytes == 0) {
        for (;;) {
            uint32_t produced = outputCapacity;
            const int r = MPEG4ENC_Encode(m_instance.get(), m_floatBuffer.get(), 0, &taken, &m_frameLength, output,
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

    // inputBytes counts bytes while input and taken count samples. With 5000 bytes and a frame
    // length of 2048, the first pass offers 2048 samples; if all are taken, 904 bytes remain and
    // the next pass offers 452.
    for (;;) {
        // The kit never asks for more than the buffer made at set-up holds.
        const uint32_t n = std::min({inputBytes / 2, m_frameLength, m_floatCapacity});
        encoderPcm::toFloat(input, n, m_floatBuffer.get());
        uint32_t produced = outputCapacity;
        if (MPEG4ENC_Encode(m_instance.get(), m_floatBuffer.get(), n, &taken, &m_frameLength, output, outputCapacity,
                            &produced, &held) != 0)
            throw std::runtime_error("demand_process encoding failure");
        if (produced > outputCapacity) throw std::runtime_error("demand_process buffer overflow");
        total += produced;
        // Without this limit, a count above n would wrap the unsigned inputBytes and move input
        // past its end.
        taken = std::min(taken, n);
        inputBytes -= 2 * taken;
        input += taken;
        // Returning before the capacity check lets the last piece fill the output exactly.
        if (inputBytes == 0) return total;
        outputCapacity -= produced;
        if (outputCapacity == 0) throw std::runtime_error("demand_process output buffer overflow");
        output += produced;
    }
}

aacenc::threadTexts aacenc::texts() const
{
    threadTexts t;
    t.setupComplete = kAacTag.line("AAC setup complete");
    t.exiting = kAacTag.line("Exiting encoder thread");
    t.unknownException = "operator() Unknown exception";
    t.ringWriteError = "operator() internal error, m_circBuff.write(out,length) != length";
    return t; // the error texts carry their own tag, or none
}

aacenc::stepResult aacenc::encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work)
{
    // The kit gets m_frameLength by pointer on each call and can change it, so m_floatCapacity is
    // what bounds the conversion. 100000 available bytes are cut to 61440, or 30720 samples, and
    // then to one frame.
    const uint32_t n = std::min({std::min(availableBytes, maxLookBytes) / 2, m_frameLength, m_floatCapacity});
    encoderPcm::toFloat(pcm, n, m_floatBuffer.get());
    uint32_t taken = 0, length = 0, held = 0;
    if (MPEG4ENC_Encode(m_instance.get(), m_floatBuffer.get(), n, &taken, &m_frameLength, work, workBytes, &length,
                        &held) != 0)
        throw std::runtime_error("operator() Encoding failed");
    stepResult result;
    result.bytesTaken = 2 * std::min(taken, n);
    result.outputBytes = length;
    return result;
}
