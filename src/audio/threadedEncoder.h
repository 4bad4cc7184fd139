#pragma once
// Joins a codec wrapper E (mp3enc or aacenc) with its thread, behind the abstractEncoder handle
// that the server output keeps per endpoint.

#include <utility>

#include "audio/abstractEncoder.h"
#include "support/thread.h"

template <typename E>
class specific_encoder : public Tthread<E>, public abstractEncoder {
public:
    template <typename... A>
    explicit specific_encoder(A&&... args) : Tthread<E>(std::forward<A>(args)...)
    {
    }
    // The thread uses every part of E: it must be gone before any of them. An owner that did
    // not stop it first gets it stopped here rather than left running on freed memory.
    ~specific_encoder() override
    {
        if (this->running()) {
            this->requestStop();
            this->thread_CORE::join();
        }
    }

    void start() override { Tthread<E>::start(); }
    void join() override { this->thread_CORE::join(); }
    encoderOutputBuffer* outputBuffer() override { return E::outputBuffer(); }
    int bitRate() override { return E::bitRate(); }
};
