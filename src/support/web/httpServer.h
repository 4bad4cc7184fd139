#pragma once
// The embedded HTTP/1.1 server of the admin interface: one runner thread
// steps every listener, and through them every connection, around a single
// wait on their sockets and two wake-up pipes. Application threads add and
// remove listeners, register paths, and answer the queued requests.

#include "support/socketOps.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/web/httpServerListener.h"
#include "support/web/refCount.h"
#include "support/web/timeSlicer.h"

#include <string>
#include <vector>

struct httpServerRunnerTimeSetting {
    unsigned int stopLimitMicroseconds = 5000000; // how long a stop waits for busy listeners
};

typedef refPtr<httpServer_ListenerMachine> httpServer_ListenerPtr;

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    // Starts the thread. Throws "httpServer_Runner error creating 'done'
    // pipe" or "... 'unlock' pipe".
    explicit httpServer_Runner(const httpServerRunnerTimeSetting& setting = httpServerRunnerTimeSetting());
    // Stops the listeners (waiting up to the time limit for those still
    // busy), joins the thread, then drops the listeners.
    ~httpServer_Runner() override;
    httpServer_Runner(const httpServer_Runner&) = delete;
    httpServer_Runner& operator=(const httpServer_Runner&) = delete;

    // A new listener, added; the socket errors of addListener pass through.
    httpServer_ListenerPtr createListener(const socketOps::endpoint& endpoint,
                                          const std::vector<std::string>& whiteList,
                                          const std::vector<std::string>& blackList,
                                          const httpServerLimits& limits = httpServerLimits());
    // Opens the listener's socket (its errors pass through and nothing is
    // added); logic_error "... already exists" for an equal endpoint.
    // Never from the runner thread (a handler function).
    void addListener(httpServer_ListenerPtr listener);
    // Closes its listening socket and drops it; logic_error "... does not exist".
    void removeListener(httpServer_ListenerPtr listener);
    void removeListener(const socketOps::endpoint& endpoint);

    int operator()() override;

private:
    // The lock dance of addListener/removeListener around `change`, which
    // runs with listLock held.
    template <typename F>
    void changeListeners(F change);
    // One cycle's stepping; the waits of the listeners land in `waits`.
    void stepListeners(trigger& waits);
    // Waits on the trigger's sockets (and wake time), at most maxWaitMs (-1: no limit).
    static void waitForSockets(const trigger& waits, long long maxWaitMs);
    void stopSequence();

    int m_donePipe[2] = {-1, -1};   // read end, write end: wakes the thread to stop
    int m_unlockPipe[2] = {-1, -1}; // wakes it so that a caller gets listLock
    WEX_namespace::mutex m_stopLock;
    bool m_stopRequested = false;
    WEX_namespace::mutex m_listLock; // held by the thread for a whole cycle, its wait included
    WEX_namespace::mutex m_gate;     // taken by callers before listLock
    std::vector<httpServer_ListenerPtr> m_listeners;
    const unsigned int m_timeSetting;
};
