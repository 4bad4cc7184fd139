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
        unsigned pcmWaitCycles = 0, ringWaitCycles = 0;
        uint32_t available = 0;
        const int16_t* data = nullptr;
        if (wantsPcm()) {
            // A lone byte is not a sample: a codec offered none would flush. The delivery of
            // a block wakes this thread (notifyOnData).
            sleepUntil([&] { return (available = pcm.encoderDataAvailable(this)) >= 2; }, pcmWaitCycles);
            data = pcm.encoderDataPtr(this);
        }

        const stepResult step = encodeStep(data, available, work);
        if (step.bytesTaken != 0) pcm.encoderDataConsumed(this, step.bytesTaken);

        if (step.outputBytes > 0) {
            // The ring is never overrun: waiting here holds up the decode thread instead. Each
            // read of the ring wakes this thread (notifyOnRoom).
            sleepUntil([&] { return ring.freeSpace() >= step.outputBytes; }, ringWaitCycles);
            if (ring.write(work, step.outputBytes) != step.outputBytes) throw std::runtime_error(texts().ringWriteError);
        }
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
    outputBuffer()->notifyOnRoom(&wakeUp());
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
    outputBuffer()->notifyOnRoom(nullptr);
    try {
        if (g_decodedDataBuffer) g_decodedDataBuffer->notifyOnData(this, nullptr);
    } catch (...) {
        // Not registered: nothing was set.
    }
    logText::info(lines.exiting);
    threadEnded();
    return 0;
}
