/*
 * Paces a sender by comparing the play time of the bytes it has loaded with the time on the clock.
 * carried feeds the frame clock, msAhead sets its play time since restart against the elapsed
 * time, and credit and waitMs turn the difference into bytes or a delay. offPace measures the same
 * play time over windows of its own. Callers pass nowMs throughout, so all calls must use the same
 * millisecond clock.
 */
#include "output/framePacer.h"

#include <cmath>
#include <cstdio>

namespace {

// The least slice: larger slices keep the send count low.
const double kLeastSliceMs = 1000.0 / 3.0;
const std::int64_t kOffPaceWindowMs = 60000;
const double kOffPaceShare = 0.05;

} // namespace

// At 128000 bit/s a loose byte counts as 8000 / 128000 = 0.0625 ms. Rates below 8, zero included,
// take 1000 ms, which avoids dividing by zero.
framePacer::framePacer(int bitRate) noexcept
    : m_bitRate(bitRate), m_msPerLooseByte(bitRate >= 8 ? 8000.0 / bitRate : 1000.0)
{
}

double framePacer::playedMs() const noexcept
{
    return m_clock.seconds() * 1000.0 + static_cast<double>(m_clock.looseBytes()) * m_msPerLooseByte;
}

void framePacer::restart(std::int64_t nowMs) noexcept
{
    m_startMs = nowMs;
    // The frame clock keeps its total across a restart, so this baseline is what makes earlier
    // audio not count.
    m_playedAtStart = playedMs();
    m_windowStartMs = nowMs;
    m_windowPlayedMs = m_playedAtStart;
}

void framePacer::carried(const std::uint8_t* data, std::size_t n) noexcept { m_clock.add(data, n); }

double framePacer::bytesPerSecond() const noexcept
{
    if (playedMs() >= 1000.0)
        return static_cast<double>(accountedBytes()) * 1000.0 / playedMs();
    return m_bitRate > 0 ? m_bitRate / 8.0 : 0.0;
}

double framePacer::msAhead(std::int64_t nowMs) const noexcept
{
    const double elapsed = nowMs > m_startMs ? static_cast<double>(nowMs - m_startMs) : 0.0;
    return (playedMs() - m_playedAtStart) - elapsed;
}

std::uint64_t framePacer::credit(std::int64_t nowMs) const noexcept
{
    const double behind = -msAhead(nowMs);
    // At 16000 bytes per second, 500 ms behind gives 8000 bytes, while 300 ms behind gives 0.
    if (behind < kLeastSliceMs) return 0;
    const double bytes = behind * bytesPerSecond() / 1000.0;
    return bytes < 1.0 ? 0 : static_cast<std::uint64_t>(bytes);
}

std::int64_t framePacer::waitMs(std::int64_t nowMs, std::int64_t maxMs) const noexcept
{
    if (credit(nowMs) > 0) return 0;
    if (bytesPerSecond() <= 0.0) return maxMs;
    // A clock before the restart waits for the restart first.
    const std::int64_t from = nowMs < m_startMs ? m_startMs - nowMs : 0;
    // When 100 ms ahead, the wait is 100 + 333.3, rounded up to 434 ms.
    const double left = msAhead(nowMs < m_startMs ? m_startMs : nowMs) + kLeastSliceMs;
    std::int64_t wait = from + (left > 0.0 ? static_cast<std::int64_t>(std::ceil(left)) : 0);
    if (wait >= maxMs) return maxMs;
    // Rounding in the credit's own arithmetic may leave it a millisecond short.
    while (wait < maxMs && credit(nowMs + wait) == 0) ++wait;
    return wait;
}

std::uint64_t framePacer::dueBytes(std::int64_t nowMs) const noexcept
{
    const double elapsed = nowMs > m_startMs ? static_cast<double>(nowMs - m_startMs) : 0.0;
    return static_cast<std::uint64_t>(elapsed * bytesPerSecond() / 1000.0);
}

bool framePacer::offPace(std::int64_t nowMs, double& playedSeconds, double& clockSeconds) noexcept
{
    const std::int64_t span = nowMs - m_windowStartMs;
    if (span < kOffPaceWindowMs) return false;
    const double played = playedMs() - m_windowPlayedMs;
    m_windowStartMs = nowMs;
    m_windowPlayedMs = playedMs();
    // The window has already moved on, so it keeps advancing after the single warning.
    if (m_warned) return false;
    // Over 60000 ms the tolerance is 3000 ms, so 56500 ms played is reported.
    if (std::fabs(played - static_cast<double>(span)) <= kOffPaceShare * static_cast<double>(span)) return false;
    m_warned = true;
    playedSeconds = played / 1000.0;
    clockSeconds = static_cast<double>(span) / 1000.0;
    return true;
}

std::string offPaceText(double playedSeconds, double clockSeconds)
{
    char text[96];
    std::snprintf(text, sizeof text, "the stream carried %.1f s of audio in %.1f s", playedSeconds, clockSeconds);
    return text;
}
