#pragma once
// Thread objects, the process-wide stop flag, short sleeps and the
// millisecond clock. Every thread started here blocks the process signals
// first, so that only the signal thread receives them. No thread is killed:
// its owner makes the body end, then joins.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <utility>

// The handle part of every thread object. Touched only by the owner's thread.
class thread_CORE {
public:
    thread_CORE() noexcept;
    // Joins a thread still marked running; a last resort, since the parts of
    // the derived object are gone by then (Tthread joins earlier).
    ~thread_CORE();
    thread_CORE(const thread_CORE&) = delete;
    thread_CORE& operator=(const thread_CORE&) = delete;

    // Waits for a running thread and marks it not running; returns what
    // pthread_join returns, or 0 at once when nothing runs. The body's own
    // result is not collected.
    int join() noexcept;
    // Started and not yet joined; a body that has returned still counts.
    bool running() const noexcept { return m_running; }

protected:
    // Throws "thread::start() - Already exists" when running, and
    // "thread::start() - Could not start thread" when creation fails.
    void startThread(void* (*entry)(void*), void* arg);

private:
    bool m_running;
    pthread_t m_id;
};

// A thread body chosen at run time: Tthread<vthread_stub> stays abstract and
// a class derived from it supplies operator() and is the thread.
class vthread_stub {
public:
    virtual int operator()() = 0;
    virtual ~vthread_stub() = default;
};

namespace threadDetail {
// Blocks the signals, runs the body and turns its result into the thread's
// exit value; an exception escaping the body ends the thread with -1.
void* runBody(void* object, int (*body)(void*));
} // namespace threadDetail

// A thread object running T's operator() (virtual for vthread_stub).
// Derives from thread_CORE and from T, in that order, and adds no data.
template <typename T>
class Tthread : public thread_CORE, public T {
public:
    template <typename... A>
    explicit Tthread(A&&... args) : thread_CORE(), T(std::forward<A>(args)...) {}
    // Joins before T's parts are destroyed. A class deriving from
    // Tthread<vthread_stub> must stop and join in its own destructor: its
    // members are gone before this one runs.
    ~Tthread() { thread_CORE::join(); }

    void start() { startThread(&Tthread::entry, this); }

private:
    static int body(void* self) { return (*static_cast<Tthread*>(self))(); }
    static void* entry(void* self) { return threadDetail::runBody(self, &Tthread::body); }
};

// A thread running a plain function; its result (true 1, false 0) is the exit value.
class functionThread : public thread_CORE {
public:
    explicit functionThread(bool (*function)()) noexcept : m_function(function) {}
    ~functionThread() { thread_CORE::join(); }
    void start();

private:
    static void* entry(void* self);
    bool (*m_function)();
};

// Blocks SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1
// and SIGUSR2 in the calling thread, adding to its mask; returns what
// pthread_sigmask returns (0 on success).
int blockSignals() noexcept;

// The process-wide stop flag, false at start; any thread, no lock.
bool stopFlag() noexcept;
// Setting it to true also wakes every registered stopWaker.
void setStopFlag(bool value) noexcept;
// Raises the flag without waking the registered stopWakers: for the main loop's
// quit, whose shutdown raises it again with setStopFlag(true) once the loop's last
// line is out, so that the lines of the threads that end on it come after that one.
void raiseStopFlagQuietly() noexcept;

// A wait that sleeps until it is woken (no polling) registers one of these, so
// that setting the stop flag ends it too. wakeForStop runs on the thread that
// sets the flag, after the flag is stored, under the registry's lock: it must
// only take its own lock briefly and signal.
class stopWaker {
public:
    virtual void wakeForStop() noexcept = 0;

protected:
    ~stopWaker() = default;
};
// Any thread. A waker stays registered until removed; remove it before it goes.
void addStopWaker(stopWaker* waker);
void removeStopWaker(stopWaker* waker) noexcept;

// Sleeps until ms have passed or the stop flag is set, whichever comes first;
// woken by setStopFlag, nothing polls. True when the stop flag ended it (also
// when it was set already). Any thread.
bool pauseUnlessStopped(std::int64_t ms);

// Scales millisecondClock (timemultiplier); 1 at start. The main body sets it
// before it starts the threads that read the clock.
extern std::atomic<std::int64_t> g_timeMultiplier;

// Epoch milliseconds (gettimeofday, rounded toward zero) times g_timeMultiplier.
std::int64_t millisecondClock() noexcept;

// The senders' pacing clock: steady milliseconds (support/steadyClock.h)
// times g_timeMultiplier, so that a step of the wall clock never changes
// the pace while the multiplier still speeds up a test.
std::int64_t pacingClockMs() noexcept;

// Epoch milliseconds in unsigned 32-bit arithmetic: wraps about every 49.7 days.
std::uint32_t millisecondClock32() noexcept;

// Sleeps with select on no descriptors; returns what select returns (0 after
// a full sleep, -1 at once when microseconds is 1,000,000 or more).
int selectSleep(int seconds, int microseconds) noexcept;
