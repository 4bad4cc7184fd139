/*
 * Passes a live source's audio on unchanged while measuring it, and sends silence in the same
 * format when fill() is called. The first fill() opens a quiet spell; it closes once enough audio
 * has come through putPcm with no fill() in between, or at finish(). m_quiet keeps the log to one
 * line at each end.
 */
#include "audio/liveSilenceFill.h"

#include <sstream>
#include <utility>

#include "support/logTag.h"

namespace {

std::string secondsText(double seconds) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << seconds;
    return out.str();
}

} // namespace

liveSilenceFill::liveSilenceFill(const logTag& tag, std::string label, pcmSink& next, std::uint32_t rate,
                                 std::uint32_t channels)
    : m_tag(tag), m_label(std::move(label)), m_next(next) {
    setFormat(rate, channels);
}

void liveSilenceFill::setFormat(std::uint32_t rate, std::uint32_t channels) noexcept {
    m_rate = rate ? rate : 44100;
    m_channels = channels == 1 ? 1 : 2;
}

void liveSilenceFill::putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                             std::uint32_t byteCount) {
    m_next.putPcm(sampleRate, channels, data, byteCount);
    // The sink has had the data already; a format that would spoil the division below is just not
    // measured or remembered.
    if (byteCount == 0 || sampleRate == 0 || (channels != 1 && channels != 2)) return;
    m_rate = sampleRate;
    m_channels = channels;
    // Two bytes per sample: 17640 bytes of 44100 Hz stereo are 0.1 seconds.
    const double seconds = static_cast<double>(byteCount) / (2.0 * sampleRate * channels);
    m_sourceSeconds += seconds;
    if (!m_quiet) return;
    m_audioSeconds += seconds;
    if (m_audioSeconds * 1000.0 < kBackMs) return;
    m_tag.info(m_label + " is back, " + secondsText(m_filledSeconds) + " seconds were filled with silence");
    m_quiet = false;
    m_filledSeconds = 0.0;
}

void liveSilenceFill::fill() {
    // The source's own format, so that the resamplers on the road keep theirs.
    const std::size_t samples = static_cast<std::size_t>(m_rate) * m_channels * kBlockMs / 1000;
    // 44100 Hz stereo needs 8820 samples; the block is reused until that number changes.
    if (m_silence.size() != samples) m_silence.assign(samples, 0);
    if (!m_quiet) {
        m_tag.warning(m_label + " has no audio, sending silence");
        m_quiet = true;
    }
    // Each gap starts the count towards "back" again.
    m_audioSeconds = 0.0;
    m_next.putPcm(m_rate, m_channels, m_silence.data(), static_cast<std::uint32_t>(samples * 2));
    m_filledSeconds += static_cast<double>(samples) / (static_cast<double>(m_rate) * m_channels);
}

void liveSilenceFill::finish() {
    if (!m_quiet) return;
    m_tag.info(m_label + " ended, " + secondsText(m_filledSeconds) + " seconds were filled with silence");
    m_quiet = false;
    m_filledSeconds = 0.0;
}
