/*
 * Lets the replay-gain calculator use the ordinary decoders: make wraps a factory decoder in an
 * adapter that forwards calls down and passes the PCM back up to the calculator's sink.
 */
#include "audio/replayGainDecoders.h"

#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"

namespace {

// The decoder is given this object's address as its sink, so the adapter must not move while
// decoding.
class adaptedDecoder final : public replayGainDecoder, private pcmSink {
public:
    explicit adaptedDecoder(std::unique_ptr<abstractDecoder> decoder) noexcept : m_decoder(std::move(decoder)) {}

    void readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override {
        (void)m_decoder->readHeader(std::move(file), name, tags);
    }
    void open(filePtr file, const uniString::utf8& name, metadata& tags, replayGainPcm& sink) override {
        // Set before the decoder opens, so PCM has somewhere to go from its first block.
        m_sink = &sink;
        (void)m_decoder->open(std::move(file), name, tags, *this);
    }
    bool decodeStep() override { return m_decoder->decodeStep(); }

private:
    void putPcm(uint32_t sampleRate, uint32_t channels, const int16_t* data, uint32_t byteCount) override {
        if (m_sink) m_sink->putPcm(sampleRate, channels, data, byteCount);
    }

    std::unique_ptr<abstractDecoder> m_decoder;
    replayGainPcm* m_sink = nullptr;
};

} // namespace

std::unique_ptr<replayGainDecoder> replayGainDecoders::make(const uniString::utf8& extension) const {
    std::unique_ptr<abstractDecoder> decoder = m_factory.make(extension);
    // Null tells the caller that the factory has no decoder for this extension.
    if (!decoder) return nullptr;
    return std::unique_ptr<replayGainDecoder>(new adaptedDecoder(std::move(decoder)));
}
