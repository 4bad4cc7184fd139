#pragma once
// The replay-gain calculator's decoding over the program's decoders: the main
// body makes one from its decoder factory and hands it to the calculator.

#include <memory>

#include "metadata/replayGainDecoding.h"

class decoderFactory;

class replayGainDecoders final : public replayGainDecoding {
public:
    // The factory is not owned and outlives this object.
    explicit replayGainDecoders(const decoderFactory& factory) noexcept : m_factory(factory) {}

    std::unique_ptr<replayGainDecoder> make(const uniString::utf8& extension) const override;

private:
    const decoderFactory& m_factory;
};
