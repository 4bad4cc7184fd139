/*
 * Tracks a run of failed accepts as a count, a growing pause and the time at which accepting may
 * resume. Repeated calls of failed lengthen the pause up to the limit; succeeded ends the run, so
 * that the next failure logs again and starts from the shortest pause.
 */
#include "support/acceptBackoff.h"

#include <cerrno>
#include <utility>

#include "support/socketOps.h"

acceptBackoff::acceptBackoff(const logTag& tag, std::string listenerName)
    : m_tag(tag), m_listenerName(std::move(listenerName)) {}

bool acceptBackoff::isTransient(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

bool acceptBackoff::isShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void acceptBackoff::failed(int error, std::int64_t nowMs) {
    if (m_failures == 0) {
        m_pauseMs = firstPauseMs;
        m_tag.warning(m_listenerName + ": accept failed (" + socketOps::errorString(error) +
                      "), new connections wait until it succeeds again");
    } else {
        // Gives 200, 400, 800 and then 1000, as 1600 would pass the limit.
        m_pauseMs = m_pauseMs * 2 > longestPauseMs ? longestPauseMs : m_pauseMs * 2;
    }
    ++m_failures;
    m_resumeAtMs = nowMs + m_pauseMs;
}

void acceptBackoff::succeeded() {
    if (m_failures == 0) return;
    m_tag.info(m_listenerName + ": accepting again after " + std::to_string(m_failures) + " failed accepts");
    m_failures = 0;
    m_pauseMs = 0;
}
