#pragma once
// The pause of a listener whose accept keeps failing. When the process runs
// out of descriptors or memory, accept fails again at once for as long as
// the shortage lasts; a listener that retried at once would spin a core and
// fill the log. After each failure the listener leaves its listening socket
// out of its wait until resumeAtMs(): 100 ms after the first failure,
// doubling up to 1 s while the failures go on, back to 100 ms after an
// accept succeeds. A burst of failures is logged once, when it starts, and
// its end once, with the count.
//
// The helper never sleeps: the owner puts resumeAtMs() into the time limit
// of the wait it already makes on its stop signal and its sockets, so a stop
// ends the pause at once and the other connections go on being served.
// One owner thread; times are steady-clock milliseconds of the owner's clock.

#include <cstdint>
#include <string>
#include <utility>

#include "support/logTag.h"

class acceptBackoff {
public:
    static const int firstPauseMs = 100;
    static const int longestPauseMs = 1000;

    // listenerName goes into the log lines ("admin port 8080").
    acceptBackoff(const logTag& tag, std::string listenerName);

    // Errors that say nothing about the listener: no client waiting, a
    // client gone before it was taken, a signal. Retried without a pause.
    static bool isTransient(int error) noexcept;
    // The process is short of descriptors or memory: the listening socket
    // itself is sound, and reopening it would not help.
    static bool isShortage(int error) noexcept;

    // An accept failed with error (any but a transient one): the pause
    // starts now.
    void failed(int error, std::int64_t nowMs);
    // An accept returned a client: the next failure starts a new burst.
    void succeeded();

    // True while accept must not be tried.
    bool paused(std::int64_t nowMs) const noexcept { return nowMs < m_resumeAtMs; }
    // When accepting may go on; 0 before the first failure.
    std::int64_t resumeAtMs() const noexcept { return m_resumeAtMs; }
    // A listener bound to port 0 learns its name only once it is open.
    void setListenerName(std::string name) { m_listenerName = std::move(name); }
    // Failures of the current burst.
    unsigned failures() const noexcept { return m_failures; }

private:
    logTag m_tag;
    std::string m_listenerName;
    unsigned m_failures = 0;
    int m_pauseMs = 0;
    std::int64_t m_resumeAtMs = 0;
};
