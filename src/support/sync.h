#pragma once
// Mutex, scoped lock, condition variable, event and Win32-style waits over
// POSIX threads. Failures throw std::runtime_error; time-outs do not.
// Time-outs are in milliseconds; -1 means no limit.

#include <pthread.h>

#include <vector>

class wakeSignal;

namespace WEX_namespace {

// What waitForSingleObject and waitForMultipleObjects can wait on.
class Win32SyncObject {
public:
    virtual void wait() = 0;
    // True when taken within ms; 0 tests once without blocking.
    virtual bool timedWait(int ms) = 0;
    virtual ~Win32SyncObject() = default;
};

// Not recursive: a thread never locks a mutex it already holds.
class mutex : public Win32SyncObject {
public:
    mutex();  // "Could not create mutex"
    ~mutex() override;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();    // "Could not lock mutex"
    void unlock();  // "Could not unlock mutex"
    // -1 locks; 0 tries once; otherwise ms/100 attempts 100 ms apart (none
    // below 100). Other failures than busy: "Could not trylock mutex".
    bool trylock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return trylock(ms); }

    pthread_mutex_t* native() noexcept { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Locks for its scope, also when an exception passes.
class stackLock {
public:
    explicit stackLock(mutex& m) : m_mutex(&m) { m_mutex->lock(); }
    ~stackLock();
    stackLock(const stackLock&) = delete;
    stackLock& operator=(const stackLock&) = delete;

private:
    mutex* m_mutex;
};

// Used with a mutex that the caller holds. Deadlines are wall-clock times.
class conditionVariable {
public:
    conditionVariable();  // "Could not create conditionVariable"
    ~conditionVariable();
    conditionVariable(const conditionVariable&) = delete;
    conditionVariable& operator=(const conditionVariable&) = delete;

    void signal();     // "Could not signal condition variable"
    void broadcast();  // "Could not broadcast on condition variable"
    void wait(mutex& held);  // "Could not wait on condition variable"
    // True when woken (perhaps spuriously), false once ms have passed;
    // other failures "timedWait error".
    bool timedWait(mutex& held, int ms);

private:
    pthread_cond_t m_cond;
};

// Manual reset: stays set until reset. Automatic reset: the wait that
// succeeds clears it, so one waiter takes each set.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override;  // closes the descriptor, if one was made
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();    // wakes every waiter
    void reset();
    // A descriptor that polls readable exactly while the event is set, for a
    // wait that also watches a terminal or a socket; made on the first call,
    // owned by the event. Manual reset only (logic_error otherwise); failures
    // "Could not create event descriptor".
    int readableWhileSet();
    void wait() override;
    // -1 waits without limit; 0 tests once. Otherwise waits up to ms, and
    // again up to ms after each wake-up that finds the event unset.
    bool timedWait(int ms) override;

    bool manualReset() const noexcept { return m_manualReset; }

    // A signal that every set notifies, besides the event's own waiters, until unwatch: how
    // waitForMultipleObjects sleeps on all its events at once.
    void watch(wakeSignal& signal);
    void unwatch(wakeSignal& signal);

private:
    const bool m_manualReset;
    bool m_signalled;
    int m_descriptor = -1;  // eventfd holding 1 while set, once asked for
    mutex m_lock;
    conditionVariable m_cond;
    std::vector<wakeSignal*> m_watchers;
};

// 1 when the object was taken within ms, 0 on time-out, -1 when the wait threw.
int waitForSingleObject(Win32SyncObject& object, int ms) noexcept;

// Tests every object with time-out 0 in list order, and again each time one of
// its events is set, for up to ms (-1: no limit; 0 or other negatives return 0
// untested). A list that holds other objects than events is tested again every
// 1 ms as well. The stop flag ends the wait with 0.
// waitAll false: the position (from 1) of the first object taken.
// waitAll true: 1 once every object was taken. 0 on time-out, -1 when a test
// threw. Taking an automatic-reset event consumes it; a mutex taken stays locked.
int waitForMultipleObjects(int count, Win32SyncObject* objects[], bool waitAll, int ms) noexcept;

// Many readers or one writer; a waiting writer goes before new readers.
class readWriteLock {
public:
    readWriteLock() = default;
    readWriteLock(const readWriteLock&) = delete;
    readWriteLock& operator=(const readWriteLock&) = delete;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

private:
    mutex m_lock;
    conditionVariable m_writerGo;
    conditionVariable m_readersGo;
    int m_count = 0;  // readers holding it, -1 while a writer does
    bool m_writerWaiting = false;
};

class readLockGuard {
public:
    explicit readLockGuard(readWriteLock& l) : m_lock(&l) { m_lock->readLock(); }
    ~readLockGuard();
    readLockGuard(const readLockGuard&) = delete;
    readLockGuard& operator=(const readLockGuard&) = delete;

private:
    readWriteLock* m_lock;
};

class writeLockGuard {
public:
    explicit writeLockGuard(readWriteLock& l) : m_lock(&l) { m_lock->writeLock(); }
    ~writeLockGuard();
    writeLockGuard(const writeLockGuard&) = delete;
    writeLockGuard& operator=(const writeLockGuard&) = delete;

private:
    readWriteLock* m_lock;
};

} // namespace WEX_namespace

// The program names these without the namespace; the mutex keeps it, beside std::mutex.
using WEX_namespace::Win32SyncObject;
using WEX_namespace::conditionVariable;
using WEX_namespace::event;
using WEX_namespace::readLockGuard;
using WEX_namespace::readWriteLock;
using WEX_namespace::stackLock;
using WEX_namespace::waitForMultipleObjects;
using WEX_namespace::waitForSingleObject;
using WEX_namespace::writeLockGuard;
