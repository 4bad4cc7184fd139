#include "audio/steppedEncoder.h"

#include <memory>
#include <stdexcept>

#include "audio/decodedDataBuffer.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"
#include "support/thread.h"
#include "support/wakeSignal.h"

namespace {
// Raised when the stop flag ends a wait; not an error.
struct stopRequested {};
}

steppedEncoder::steppedEncoder(bool registerEncoder, int sampleRate, int channels, const std::string& endpointName)
    : encoderBase(registerEncoder, sampleRate, channels), m_endpointName(endpointName)
{
}

void steppedEncoder::encodeSteps(uint8_t* work)
{
    decodedDataBuffer& pcm = *g_decodedDataBuffer;
    encoderOutputBuffer& ring = *outputBuffer();
    pcm.notifyOnData(this, &wakeUp());
    while (!stopping()) {
        unsigned pcmWaitCycles = 0;
        const unsigned ringWaitCycles = 0;  // the ring is never waited for
        uint32_t available = 0;
        const int16_t* data = nullptr;
        if (wantsPcm()) {
            // A lone byte is not a sample: a codec offered none would flush. The delivery of
            // a block wakes this thread (notifyOnData).
            sleepUntil([&] { return (available = pcm.encoderDataAvailable(this)) >= 2; }, pcmWaitCycles);
            data = pcm.encoderDataPtr(this);
            const uint32_t loaded = loadPcm(data, available);
            if (loaded != 0) {
                pcm.encoderDataConsumed(this, loaded);
                data = nullptr;
                available = 0;
            }
        }

        const stepResult step = encodeStep(data, available, work);
        if (step.bytesTaken != 0) pcm.encoderDataConsumed(this, step.bytesTaken);

        // Never waits for the ring's reader: waiting would hold up the decode thread and every
        // other endpoint. A server that does not keep up loses its oldest bytes instead.
        if (step.outputBytes > 0) ring.writeDroppingOldest(work, step.outputBytes);
        stepDone(pcmWaitCycles, ringWaitCycles);
    }
}

template <typename F>
void steppedEncoder::sleepUntil(F ready, unsigned& wakeUps)
{
    unsigned tests = 0;
    bool held = false;
    (void)wakeUp().waitFor(
        [&] {
            ++tests;
            held = ready();
            return held || stopping();
        },
        -1);
    wakeUps += tests - 1;
    if (!held) throw stopRequested();
}

int steppedEncoder::operator()()
{
    const threadTexts lines = texts();
    const std::string endpoint = m_endpointName.empty() ? std::string() : " (endpoint " + m_endpointName + ")";
    std::unique_ptr<uint8_t[]> work(new uint8_t[workBufferBytes()]);
    try {
        if (!stopping()) {
            setup();
            logText::info(lines.setupComplete);
            encodeSteps(work.get());
        }
    } catch (const stopRequested&) {
    } catch (const std::exception& e) {
        logText::error(lines.failurePrefix + e.what() + endpoint);
    } catch (...) {
        logText::error(lines.failurePrefix + lines.unknownException + endpoint);
    }
    work.reset();
    try {
        if (g_decodedDataBuffer) g_decodedDataBuffer->notifyOnData(this, nullptr);
    } catch (...) {
        // Not registered: nothing was set.
    }
    logText::info(lines.exiting);
    threadEnded();
    return 0;
}
