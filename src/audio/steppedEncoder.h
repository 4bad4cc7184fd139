#pragma once
// The one thread body of the threaded encoders. A codec wrapper derives from steppedEncoder and
// supplies its set-up (encoderBase::setup) and its encode step; the wait for PCM, the ring
// write, the stop and the failure handling live here. A failure ends this encoder only: it is
// logged once with the endpoint's name and its reader is marked dead, so the decode thread no
// longer waits for it; the program and the other endpoints go on.

#include <cstdint>
#include <string>

#include "audio/abstractEncoder.h"

class steppedEncoder : public encoderBase {
public:
    // endpointName names the endpoint in the line of a failure in the thread.
    steppedEncoder(bool registerEncoder, int sampleRate, int channels, const std::string& endpointName);

    virtual encoderOutputBuffer* outputBuffer() = 0;
    virtual int bitRate() = 0;

    // Run by Tthread on the encoder's own thread: set-up, then steps of waiting for PCM,
    // encodeStep and writing its output into the ring, until the stop flag or requestStop.
    int operator()();

protected:
    // What one encode step did.
    struct stepResult {
        uint32_t bytesTaken = 0;  // PCM bytes to mark consumed in the reader (whole samples)
        uint32_t outputBytes = 0; // encoded bytes at the start of the work buffer
    };
    // The lines of the thread body, each codec in its own words.
    struct threadTexts {
        std::string setupComplete;    // logged once set-up succeeded
        std::string exiting;          // logged as the body ends
        std::string failurePrefix;    // before the text of the error that ended the body
        std::string unknownException; // the error text of anything not a std::exception
        std::string ringWriteError;   // the ring took fewer bytes than written
    };

    // The codec's part; called on the encoder's own thread only.
    virtual threadTexts texts() const = 0;
    // Bytes of the work buffer the body hands to every encodeStep.
    virtual uint32_t workBufferBytes() const noexcept = 0;
    // False while the codec still holds PCM of an earlier step: the body then does not wait
    // for the reader and hands encodeStep no PCM.
    virtual bool wantsPcm() const noexcept { return true; }
    // A codec that copies the reader's PCM before it encodes does so here, from the
    // availableBytes (at least one sample) at pcm, and returns the bytes it copied (whole
    // samples). The body marks them consumed at once, so that the decode thread delivers the
    // next block while this one is encoded, and encodeStep then gets no PCM. 0, the default:
    // encodeStep takes its PCM itself.
    virtual uint32_t loadPcm(const int16_t* pcm, uint32_t availableBytes)
    {
        (void)pcm;
        (void)availableBytes;
        return 0;
    }
    // Encodes from the availableBytes (at least one sample, or none) of the reader at pcm,
    // which stay valid for the call, writing at most workBufferBytes() to work. Throws
    // std::runtime_error when the codec fails.
    virtual stepResult encodeStep(const int16_t* pcm, uint32_t availableBytes, uint8_t* work) = 0;
    // After the step's output is in the ring, with the times the body woke while it waited for
    // PCM and for room in the ring.
    virtual void stepDone(unsigned pcmWaitCycles, unsigned ringWaitCycles)
    {
        (void)pcmWaitCycles;
        (void)ringWaitCycles;
    }

private:
    void encodeSteps(uint8_t* work);
    // Sleeps until ready() holds, counting the wake-ups that found it not holding yet. The
    // stop flag or requestStop ends the body instead.
    template <typename F>
    void sleepUntil(F ready, unsigned& wakeUps);

    std::string m_endpointName;
};
