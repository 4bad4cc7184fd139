#pragma once
// The VU meter's two outputs of the programme's levels (0 to 102 per
// channel, handed over by the decode thread for every PCM block):
// - VUPush: one thread per channel serves one client of "/vumeterleft" or
//   "/vumeterright" an endless multipart reply, one image every 100 ms, the
//   image chosen by the level;
// - vuMeterStream: one thread per client of "/vu.bin" sends a short header,
//   then once per period a record 0xA5, left, right (right left out for a
//   programme that is not stereo).
// The admin server hands each client's socket over; from then on it is
// owned here and closed here. A client that does not read is waited for, not
// dropped; the decode thread never waits for a client.

#include <cstddef>
#include <memory>
#include <string>

#include "audio/vuLevels.h"
#include "support/socketOps.h"
#include "support/sync.h"

class VUPush final : public vuLevelReceiver {
public:
    // Loads the images directory + "vuimage_N." + suffix (N from 0 up to the
    // first missing file) and starts both channels' threads.
    VUPush(const std::string& directory, const std::string& suffix, const std::string& mimeType);
    // Ends both threads and closes their clients.
    ~VUPush() override;
    VUPush(const VUPush&) = delete;
    VUPush& operator=(const VUPush&) = delete;

    // Main thread (message 5): new images and threads; the clients are closed.
    void reload(const std::string& directory, const std::string& suffix, const std::string& mimeType);
    // Decode thread, for every block; negative levels count as 0. Never waits
    // for a socket or a thread.
    void setLevels(int left, int right) override;
    // Main thread, after an admin-server restart: closes the image clients.
    void detach();
    // The admin server's thread: a new client for that channel, replacing
    // (and closing) the one before.
    void attachLeft(socketOps::tSOCKET socket);
    void attachRight(socketOps::tSOCKET socket);

    class impl;  // one channel's thread

private:
    void create(const std::string& directory, const std::string& suffix, const std::string& mimeType);
    void stop();

    WEX_namespace::mutex m_lock;  // guards the two pointers
    std::unique_ptr<impl> m_left;
    std::unique_ptr<impl> m_right;
};

// Created by createVUPush, deleted by deleteVUPush; null outside a run.
extern VUPush* g_vuPush;

class vuMeterStream {
public:
    // At most this many clients at once; more are closed at once.
    static constexpr std::size_t maxClients = 32;
    // Shorter periods are raised to this (milliseconds).
    static constexpr int minPeriodMs = 20;

    // Main thread: accepts new clients again (end of a run's start-up).
    static void enable();
    // Main thread: refuses new clients, ends and deletes the running ones
    // (shutdown).
    static void shutdown();
    // Decode thread; right is negative for a block that is not stereo, and a
    // negative level is left out of the records.
    static void setLevels(int left, int right);
    // The admin server's thread: a "/vu.bin" client with its period in
    // milliseconds; the socket is owned from here on.
    static void start(int periodMs, socketOps::tSOCKET socket);
    // Clients started and not yet reaped (for tests and the limit).
    static std::size_t clients();
    // What the decode thread's level hand-over calls for the byte streams.
    static vuLevelReceiver& levelReceiver() noexcept;

    class impl;  // one client's thread

private:
    static void stopAll();
    static void reap();
};
