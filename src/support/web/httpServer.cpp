/*
 * Runs a set of listeners on one thread: each cycle steps them, gathers the sockets and wake time
 * they ask for, and sleeps until one is due. Two pipes join that wait: a byte in one announces the
 * stop, a byte in the other makes the thread release listLock to a caller that wants to change the
 * list. On destruction the thread aborts the listeners and goes on stepping them until the list is
 * empty or the time limit has passed.
 */
#include "support/web/httpServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Its arrival is what counts; the code that reads it back ignores the value.
const char kWakeByte = 19;

void writeWakeByte(int fd) noexcept {
    // Retries when a signal interrupts the write; other errors end the loop unreported.
    while (::write(fd, &kWakeByte, 1) < 0 && errno == EINTR) {
    }
}

void closePipe(int (&fds)[2]) noexcept {
    for (int& fd : fds) {
        if (fd != -1) ::close(fd);
        // Marked as closed so that a second call cannot close a descriptor number that has been
        // reused since.
        fd = -1;
    }
}

std::string listenerText(const socketOps::endpoint& e) {
    return " Listener for " + e.m_address + ":" + std::to_string(e.m_port);
}

// These open the error texts, one for each public call, so that a message tells which overload
// refused.
const char* const kAddListener =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char* const kRemoveListener =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char* const kRemoveEndpoint = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

} // namespace

httpServer_Runner::httpServer_Runner(const httpServerRunnerTimeSetting& setting)
    : m_timeSetting(setting.stopLimitMicroseconds) {
    if (::pipe2(m_donePipe, O_CLOEXEC) != 0) throw std::runtime_error("httpServer_Runner error creating 'done' pipe");
    if (::pipe2(m_unlockPipe, O_CLOEXEC) != 0) {
        // The destructor does not run for an object whose constructor throws, so each failure path
        // closes what was opened before it.
        closePipe(m_donePipe);
        throw std::runtime_error("httpServer_Runner error creating 'unlock' pipe");
    }
    try {
        start();
    } catch (...) {
        closePipe(m_donePipe);
        closePipe(m_unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    {
        stackLock lock(m_stopLock);
        // Set before the byte is written, so the thread finds it true once the pipe wakes it.
        m_stopRequested = true;
    }
    writeWakeByte(m_donePipe[1]);
    // Returns after the stop sequence, and the pipes stay open until then because the thread still
    // waits on them.
    join();
    closePipe(m_donePipe);
    closePipe(m_unlockPipe);
    m_listeners.clear();
}

httpServer_ListenerPtr httpServer_Runner::createListener(const socketOps::endpoint& endpoint,
                                                         const std::vector<std::string>& whiteList,
                                                         const std::vector<std::string>& blackList,
                                                         const httpServerLimits& limits) {
    httpServer_ListenerPtr listener(new httpServer_ListenerMachine(endpoint, whiteList, blackList, limits));
    addListener(listener);
    return listener;
}

template <typename F>
void httpServer_Runner::changeListeners(F change) {
    // Written before the gate is taken and left in the pipe until listLock is held, so a thread
    // that starts another cycle in between does not sleep. With two callers there are two bytes:
    // the first reads one, and the other keeps the thread awake for the second.
    writeWakeByte(m_unlockPipe[1]);
    stackLock gate(m_gate);
    stackLock list(m_listLock);
    char wake;
    // Cannot block for lack of data, since each caller has written its own byte before it reads
    // one.
    while (::read(m_unlockPipe[0], &wake, 1) < 0 && errno == EINTR) {
    }
    change();
}

void httpServer_Runner::addListener(httpServer_ListenerPtr listener) {
    changeListeners([&] {
        // The check comes before the socket is touched, so a refused listener keeps its state and
        // the list stays unchanged.
        for (const httpServer_ListenerPtr& l : m_listeners)
            if (l->endpoint() == listener->endpoint())
                throw std::logic_error(std::string(kAddListener) + " - " + listenerText(listener->endpoint()) +
                                       " already exists");
        // Done before listing: if it throws, the thread never steps this listener.
        listener->recreateSocket();
        m_listeners.push_back(listener);
    });
}

void httpServer_Runner::removeListener(httpServer_ListenerPtr listener) {
    changeListeners([&] {
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            // Matches the object itself; a different listener with an equal endpoint is reported
            // as not existing.
            if (*it != listener) continue;
            listener->closeSocket();
            m_listeners.erase(it);
            return;
        }
        throw std::logic_error(std::string(kRemoveListener) + " - " + listenerText(listener->endpoint()) +
                               " does not exist");
    });
}

void httpServer_Runner::removeListener(const socketOps::endpoint& endpoint) {
    changeListeners([&] {
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            // One match is enough, because addListener refuses a second listener for the same
            // endpoint.
            if ((*it)->endpoint() != endpoint) continue;
            (*it)->closeSocket();
            m_listeners.erase(it);
            return;
        }
        throw std::logic_error(std::string(kRemoveEndpoint) + " - " + listenerText(endpoint) + " does not exist");
    });
}

// Walks the list, so the caller has to hold listLock.
void httpServer_Runner::stepListeners(trigger& waits) { stepEach(m_listeners, waits); }

// A negative maxWaitMs means no limit of its own; a wake time in waits can still shorten the
// sleep.
void httpServer_Runner::waitForSockets(const trigger& waits, long long maxWaitMs) {
    std::vector<socketOps::waitEntry> entries;
    entries.reserve(waits.readSockets.size() + waits.writeSockets.size());
    for (socketOps::tSOCKET s : waits.readSockets)
        entries.push_back({s, socketOps::WAIT_READ | socketOps::WAIT_EXCEPT, 0});
    for (socketOps::tSOCKET s : waits.writeSockets)
        entries.push_back({s, socketOps::WAIT_WRITE | socketOps::WAIT_EXCEPT, 0});
    long long waitMs = maxWaitMs;
    if (waits.wakeAt != 0) {
        // The extra millisecond keeps the wait from ending just short of the wake time: with
        // wakeAt 5000 and the clock at 4990 it is 11. A time already past gives 0, a mere poll.
        long long untilWake = waits.wakeAt - steadyMilliseconds() + 1;
        if (untilWake < 0) untilWake = 0;
        if (waitMs < 0 || untilWake < waitMs) waitMs = untilWake;
    }
    // whatever woke it, the next cycle steps every listener again
    socketOps::waitForSockets(entries, waitMs < 0 ? -1 : waitMs * 1000);
}

int httpServer_Runner::operator()() {
    for (;;) {
        {
            stackLock lock(m_stopLock);
            // Leaves the loop instead of returning, so the stop sequence runs on this thread with
            // stopLock released.
            if (m_stopRequested) break;
        }
        {
            stackLock list(m_listLock);
            trigger waits;
            // Set before the listeners add their own sockets, so an assignment cannot wipe those
            // out.
            waits.readSockets = {m_donePipe[0], m_unlockPipe[0]};
            stepListeners(waits);
            waitForSockets(waits, -1);
        }
        // a caller of addListener/removeListener waiting here with the gate
        // held gets listLock before the next cycle
        m_gate.lock();
        m_gate.unlock();
    }
    stopSequence();
    return 0;
}

void httpServer_Runner::stopSequence() {
    {
        stackLock list(m_listLock);
        // Only starts the end; the steps below carry it through.
        for (const httpServer_ListenerPtr& l : m_listeners) l->abort();
    }
    // Whole milliseconds: 1500000 microseconds give 1500, while a setting below 1000 gives 0 and
    // returns before the first step.
    const long long limitMs = m_timeSetting / 1000;
    const std::int64_t start = steadyMilliseconds();
    for (;;) {
        const long long elapsed = steadyMilliseconds() - start;
        if (elapsed >= limitMs) return;
        // Taken anew in each round and released at its end.
        stackLock list(m_listLock);
        trigger waits;
        stepListeners(waits);
        // Tested after the step and before the wait, so the stop does not sleep once nothing is
        // left.
        if (m_listeners.empty()) return;
        // the pipes stay out: the done byte is never read, and the stop
        // must wait on the connections rather than poll them without pause
        waitForSockets(waits, limitMs - elapsed);
    }
}
