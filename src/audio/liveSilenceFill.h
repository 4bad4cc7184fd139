#pragma once
// The sink between a live source's decoder and its gain chain. The road runs at the pace of
// the clock whatever the source does: when the clock wants the next block and the source has
// none (a DJ who sends nothing or sends slower than real time, a stalled relay, a capture
// pipe without a writer), the decode thread asks for a block of silence here, which goes
// down the same chain, so every encoder keeps getting audio and no server sees the station
// pause. The source keeps the air by its own rules meanwhile; its audio is heard again as
// soon as it comes.
//
// Logs once when the source goes quiet, once when it is back (a second of its own audio
// without a gap) and, when it ends while still quiet, once at the end; each with the seconds
// of silence filled.
//
// Threads: the decode thread alone.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/abstractDecoder.h"

class logTag;

class liveSilenceFill final : public pcmSink {
public:
    static constexpr unsigned kBlockMs = 100;  // one block of silence
    static constexpr unsigned kBackMs = 1000;  // audio without a gap that counts as back

    // label names the source in the log lines ("DJ stream"); rate and channels are the
    // silence's format until the source's own audio gives one (a rate of 0 is taken as
    // 44,100 Hz, a channel count other than 1 as 2, the formats the road takes). None of it
    // is owned.
    liveSilenceFill(const logTag& tag, std::string label, pcmSink& next, std::uint32_t rate,
                    std::uint32_t channels);
    liveSilenceFill(const liveSilenceFill&) = delete;
    liveSilenceFill& operator=(const liveSilenceFill&) = delete;

    // The source's audio, passed on as it is.
    void putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount) override;
    // The silence's format from now on, until the source's own audio gives one.
    void setFormat(std::uint32_t rate, std::uint32_t channels) noexcept;
    // One block of silence in the format of the source's last audio.
    void fill();
    // The source lost the output: the closing line when it was still quiet.
    void finish();

    double filledSeconds() const noexcept { return m_filledSeconds; }
    // Seconds of the source's own audio passed on since construction.
    double sourceSeconds() const noexcept { return m_sourceSeconds; }

private:
    const logTag& m_tag;
    const std::string m_label;
    pcmSink& m_next;
    std::uint32_t m_rate;
    std::uint32_t m_channels;
    std::vector<std::int16_t> m_silence;
    bool m_quiet = false;
    double m_filledSeconds = 0.0;  // in the present quiet spell
    double m_audioSeconds = 0.0;   // of the source's own audio since the last block of silence
    double m_sourceSeconds = 0.0;
};
