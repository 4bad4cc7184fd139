#pragma once
// The main thread's queue of message codes. Change callbacks and the admin
// API post codes from any thread; the main loop waits on the queue's event
// and takes them one at a time.

#include <cstdint>
#include <deque>

#include "support/sync.h"

class mainThreadMessage {
public:
    // Code 0: the empty message that pop returns from an empty queue.
    mainThreadMessage() noexcept : m_code(0) {}
    explicit mainThreadMessage(std::int32_t code) noexcept : m_code(code) {}
    std::int32_t code() const noexcept { return m_code; }

    // One maker per code.
    struct captureOpen;              // 1 open the sound card
    struct captureClose;             // 2 close the sound card
    struct adminServerRestart;       // 3
    struct djServerRestart;          // 4 DJ listeners and the title-update web server
    struct vuImageReload;            // 5
    struct djReplayGainAdjust;       // 6 apply djreplaygain
    struct captureReplayGainAdjust;  // 7 apply capturereplaygain
    struct flashPolicyServerRestart; // 8
    struct loadBackupFile;           // 9 convert serverbackupfile
    struct loadIntroFile;            // 10 convert serverintrofile
    // The main loop's names for codes 1 and 2.
    typedef captureOpen captureOn;
    typedef captureClose captureOff;

private:
    std::int32_t m_code;
};

#define VT_MAIN_THREAD_MESSAGE(name, value) \
    struct mainThreadMessage::name : mainThreadMessage { \
        name() noexcept : mainThreadMessage(value) {} \
    };
VT_MAIN_THREAD_MESSAGE(captureOpen, 1)
VT_MAIN_THREAD_MESSAGE(captureClose, 2)
VT_MAIN_THREAD_MESSAGE(adminServerRestart, 3)
VT_MAIN_THREAD_MESSAGE(djServerRestart, 4)
VT_MAIN_THREAD_MESSAGE(vuImageReload, 5)
VT_MAIN_THREAD_MESSAGE(djReplayGainAdjust, 6)
VT_MAIN_THREAD_MESSAGE(captureReplayGainAdjust, 7)
VT_MAIN_THREAD_MESSAGE(flashPolicyServerRestart, 8)
VT_MAIN_THREAD_MESSAGE(loadBackupFile, 9)
VT_MAIN_THREAD_MESSAGE(loadIntroFile, 10)
#undef VT_MAIN_THREAD_MESSAGE

class msgQueue {
public:
    msgQueue();
    msgQueue(const msgQueue&) = delete;
    msgQueue& operator=(const msgQueue&) = delete;

    // Sets the event and appends, under the queue's lock. Any thread; may be
    // called while the configuration lock is held (the queue's lock comes after it).
    void post(const mainThreadMessage& message);
    // The oldest message, or code 0 when the queue is empty; resets the event
    // once the queue is empty.
    mainThreadMessage pop();
    // Manual reset; signalled exactly while the queue may hold messages.
    WEX_namespace::event& getEvent() noexcept { return m_event; }

private:
    WEX_namespace::mutex m_lock;
    WEX_namespace::event m_event;
    std::deque<mainThreadMessage> m_queue;
};

// The one queue of a run; null while no main body runs.
extern msgQueue* g_msgQueue;
