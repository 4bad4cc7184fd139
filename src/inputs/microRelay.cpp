/*
 * Gives both stream versions their shared step, socket read and output paths. timeSlice calls the
 * derived runState, and an exception from anything beneath it becomes the action's error. putAudio
 * feeds the same bytes to the ring and to the frame clock, whose average byte rate later turns the
 * ring's fill into a title's delay.
 */
#include "inputs/microRelay.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "audio/trackInfo.h"
#include "config/config.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"

namespace {

inline constexpr logTag kRelayTag{"[SOURCERELAY]"};

} // namespace

microRelay::microRelay(relayOutput& output, int version)
    : m_output(output), m_faultLog(kRelayTag), m_titleLog(kRelayTag), m_version(version) {
    if (g_config.sourcerelaydebug()) kRelayTag.debug("Creating Vantor " + std::to_string(version) + " protocol object");
}

microRelay::~microRelay() {
    if (g_config.sourcerelaydebug())
        kRelayTag.debug("Destroying Vantor " + std::to_string(m_version) + " protocol object");
    m_output.audio().clear();
    m_output.forgetTitles();
}

relayAction microRelay::timeSlice(int socket) {
    relayAction action;
    try {
        // Set first because a fresh relayAction counts as failed. setError leaves wantRead on, so
        // error has to be looked at before it.
        action.setRead();
        runState(socket);
    } catch (const std::exception& e) {
        action.setError(e.what());
    } catch (...) {
        action.setError("Unknown exception in timeSlice");
    }
    return action;
}

int microRelay::receive(int socket, std::uint8_t* into, int max) {
    // A recv of zero bytes returns 0, which would be taken for a closed connection below.
    if (max <= 0) return 0;
    const ssize_t n = ::recv(socket, into, static_cast<std::size_t>(max), 0);
    if (n == 0) throw std::runtime_error("Connection closed by peer");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw std::runtime_error("Socket error " + std::to_string(errno));
    }
    return static_cast<int>(n);
}

void microRelay::putTitle(trackInfo info) {
    info.m_sourceAheadMs = ringAheadMs();
    m_output.putTitle(info);
}

std::int64_t microRelay::ringAheadMs() {
    if (m_clock.seconds() <= 0.0 || m_clock.frameBytes() == 0) return 0;
    // With 160000 frame bytes over 10 s the rate is 16000 bytes a second, so a fill of 32000 gives
    // 2000 ms.
    const double bytesPerSecond = static_cast<double>(m_clock.frameBytes()) / m_clock.seconds();
    return static_cast<std::int64_t>(m_output.audio().fill() * 1000.0 / bytesPerSecond);
}

void microRelay::putAudio(const std::uint8_t* data, int length) {
    if (length <= 0) return;
    circularBuffer& ring = m_output.audio();
    m_audioBytes += static_cast<unsigned>(length);
    m_clock.add(data, static_cast<std::size_t>(length));
    // A short write drops everything waiting in the ring, this block included, though m_audioBytes
    // and the clock have already counted it.
    if (ring.write(data, static_cast<unsigned>(length)) < static_cast<unsigned>(length)) {
        ring.clear();
        if (m_output.relayOnAir()) m_faultLog.error("Data arriving too fast. Some has been lost");
    }
}
