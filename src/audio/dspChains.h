#pragma once
// Gain chains: every block of decoded PCM passes the chain of its source
// (playlist, DJ, relay, sound card, special-file converter) before it reaches
// its consumer. Each chain holds one gain stage; a chain whose stages are all
// inactive hands the block on untouched, without a copy.
//
// Threads: gain changes come from the main thread (DJ, capture), the decode
// thread (playlist files) and the converter thread (special files); runs come
// from the decode thread and the converter thread. One lock serialises them
// and is held while the consumer runs, so a gain change waits until the
// block in flight has been delivered (including the distribution buffer's
// drain waits). Lock order: this lock, then the distribution buffer's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/abstractDecoder.h"

class decodedDataBuffer;

// A PCM stage. PCM is 16-bit signed interleaved; only convert may change
// rate, channel count or length.
class dspInterface {
public:
    virtual ~dspInterface() = default;
    virtual bool isActive() const = 0;
    virtual bool canProcessInPlace(std::uint32_t rate, std::uint32_t channels, std::uint32_t bytes) const = 0;
    // Returns the byte count of the processed data.
    virtual std::uint32_t convertInPlace(std::uint32_t rate, std::uint32_t channels, std::int16_t* data,
                                         std::uint32_t bytes) = 0;
    // With output null: a size query, returns the output bytes it would need.
    virtual std::uint32_t convert(std::uint32_t rate, std::uint32_t channels, const std::int16_t* input,
                                  std::uint32_t bytes, std::uint32_t& outRate, std::uint32_t& outChannels,
                                  std::int16_t* output, std::uint32_t& outBytes) = 0;
};

// Multiplies every sample by 10^(dB/20), truncated towards zero and clamped
// to the 16-bit range. An odd byte count throws std::runtime_error
// "convertInPlace can only except 16 bit values" (or "convert ...").
class dsp_gain final : public dspInterface {
public:
    void setGain(bool active, double dB);
    double gainDB() const noexcept { return m_dB; }
    double factor() const noexcept { return m_factor; }

    bool isActive() const override { return m_active; }
    bool canProcessInPlace(std::uint32_t, std::uint32_t, std::uint32_t) const override { return true; }
    std::uint32_t convertInPlace(std::uint32_t rate, std::uint32_t channels, std::int16_t* data,
                                 std::uint32_t bytes) override;
    std::uint32_t convert(std::uint32_t rate, std::uint32_t channels, const std::int16_t* input, std::uint32_t bytes,
                          std::uint32_t& outRate, std::uint32_t& outChannels, std::int16_t* output,
                          std::uint32_t& outBytes) override;

private:
    double m_dB = 0.0;
    double m_factor = 1.0;
    bool m_active = false;
};

// Final consumer of a chain run; called with the chains' lock held.
typedef std::function<void(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                           std::uint32_t bytes)>
    pcmConsumer;

class dspChains {
public:
    // Runs deliver to g_decodedDataBuffer as it is at the time of each run.
    dspChains();
    // Runs deliver to this buffer, which must outlive the chains.
    explicit dspChains(decodedDataBuffer& target);
    ~dspChains();
    dspChains(const dspChains&) = delete;
    dspChains& operator=(const dspChains&) = delete;

    // One inactive gain stage for every chain; called once at start-up,
    // before the gain setters.
    void addGainStages();

    // Playlist (and converter) gain from a file's replay gain: with found,
    // the options applyreplaygain, enhancereplaygain and defaultreplaygain
    // decide; without, defaultreplaygain alone (0 switches the stage off).
    void fileReplayGain(bool found, double gainDB);
    void converterReplayGain(bool found, double gainDB);
    // 0 dB switches the stage off; any other value applies it.
    void djReplayGain(double dB);
    void captureReplayGain(double dB);

    // Runs a block through a chain into the distribution buffer's
    // setDecodedData (std::logic_error "<runner> no distribution buffer"
    // without one). An
    // odd byte count through an active stage throws the stage's error.
    void processPlaylist(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes);
    void processDJ(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes);
    void processRelay(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes);
    void processCapture(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes);
    // The special-file converter's run, into its own sink.
    void processConverter(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes,
                          const pcmConsumer& sink);

    // Capacities of the pooled work buffers, smallest first.
    std::vector<std::size_t> scratchPoolCapacities();

    static constexpr std::size_t maxPooledBuffers = 10;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// The one instance, created and deleted by the main body.
extern dspChains* g_dspChains;

// The chains a decoder's PCM can be handed to.
enum class gainChain { playlist, dj, relay, capture };

// A decoder's sink into one chain; counts the bytes it was handed. Used by
// one thread (the decoder's).
class chainSink final : public pcmSink {
public:
    chainSink(dspChains& chains, gainChain which) noexcept : m_chains(chains), m_which(which) {}
    void putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount) override;
    // Bytes handed in so far, whatever the chain made of them.
    std::uint64_t bytes() const noexcept { return m_bytes; }

private:
    dspChains& m_chains;
    const gainChain m_which;
    std::uint64_t m_bytes = 0;
};
