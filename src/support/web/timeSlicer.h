#pragma once
// Cooperative state machines that one runner thread steps in turn around a
// single wait. A state is a member function of T taking a T::message_t and
// returning a trigger; fsm holds the current one, refCountedTimeSlicer makes
// the machine shareable so that a runner can keep it in a list of refPtr.
// Machines are stepped, and their transitions run, on one thread only.

#include "support/socketOps.h"
#include "support/steadyClock.h"  // steadyMilliseconds: the clock of trigger::wakeAt
#include "support/web/refCount.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What one step of a machine asks of its runner.
struct trigger {
    bool done = false;     // finished: the owner drops it
    bool runAgain = false; // step it again at once, before waiting
    std::vector<socketOps::tSOCKET> readSockets;  // wake on readable (or error)
    std::vector<socketOps::tSOCKET> writeSockets; // wake on writable (or error)
    // steadyMilliseconds() at which to step it even if no socket woke the
    // runner (time limits, retry pauses); 0 for none.
    std::int64_t wakeAt = 0;

    // Appends the sockets (duplicates and order kept) and keeps the earlier
    // wake time.
    void merge(const trigger& other) {
        readSockets.insert(readSockets.end(), other.readSockets.begin(), other.readSockets.end());
        writeSockets.insert(writeSockets.end(), other.writeSockets.begin(), other.writeSockets.end());
        if (other.wakeAt != 0 && (wakeAt == 0 || other.wakeAt < wakeAt)) wakeAt = other.wakeAt;
    }
};

enum fsmMessageKind { exitMessage = 0, entryMessage = 1, timeSliceMessage = 2, abortMessage = 3 };

// Each machine class names this as its own message_t.
struct fsmMessage {
    int kind;
};

// T's states are T members; T reaches setState through fsm<T, TRIGGER>, in
// which it is always built (its constructors are protected for that).
template <typename T, typename TRIGGER>
class fsm : public T {
public:
    typedef TRIGGER (T::*state_t)(const typename T::message_t&);

    // No entry message goes to the initial state.
    template <typename... A>
    explicit fsm(A&&... args) : T(std::forward<A>(args)...), m_state(&T::initialState) {}

    TRIGGER dispatch(const typename T::message_t& m) { return (static_cast<T*>(this)->*m_state)(m); }

    // Nothing when s is the current state; otherwise an exit message to the
    // current state, then the entry message to s. Both triggers are dropped.
    void setState(state_t s) {
        if (s == m_state) return;
        dispatch(typename T::message_t{exitMessage});
        m_state = s;
        dispatch(typename T::message_t{entryMessage});
    }

    state_t state() const noexcept { return m_state; }

private:
    state_t m_state;
};

template <typename T, typename TRIGGER>
class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    template <typename... A>
    explicit refCountedTimeSlicer(A&&... args) : fsm<T, TRIGGER>(std::forward<A>(args)...), refCountBaseMT() {}
    ~refCountedTimeSlicer() override = default;

    TRIGGER timeSlice() { return this->dispatch(typename T::message_t{timeSliceMessage}); }
    TRIGGER abort() { return this->dispatch(typename T::message_t{abortMessage}); }
};

// The transition a state of T makes from inside its own code.
template <typename T>
void fsmSetState(T* self, typename fsm<T, trigger>::state_t s) {
    static_cast<fsm<T, trigger>*>(self)->setState(s);
}

// Steps every machine of the list: each again while it asks to run again;
// the waits of those that wait are merged into `waits`; the finished ones are
// handed to finished(element) and erased afterwards, highest position first.
template <typename LIST, typename F>
void stepEach(LIST& list, trigger& waits, F finishedOne) {
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (;;) {
            trigger t = list[i]->timeSlice();
            if (t.done) {
                finished.push_back(i);
                break;
            }
            if (!t.runAgain) {
                waits.merge(t);
                break;
            }
        }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        finishedOne(list[*it]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
    }
}

template <typename LIST>
void stepEach(LIST& list, trigger& waits) {
    stepEach(list, waits, [](const typename LIST::value_type&) {});
}
