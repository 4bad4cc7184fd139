#pragma once
// The VU meter, in its first form: its image and byte streams are served
// through the admin server, which is not built yet, so the image pusher only
// keeps the latest levels and the byte streams keep their enabled switch.
// The main body creates, reloads and deletes them as it will the real ones.

#include <string>

#include "audio/vuLevels.h"
#include "support/socketOps.h"
#include "support/sync.h"

class VUPush final : public vuLevelReceiver {
public:
    VUPush(const std::string& directory, const std::string& suffix, const std::string& mimeType);
    VUPush(const VUPush&) = delete;
    VUPush& operator=(const VUPush&) = delete;

    // Main thread (message 5).
    void reload(const std::string& directory, const std::string& suffix, const std::string& mimeType);
    // Decode thread, for every block; negative levels count as 0.
    void setLevels(int left, int right) override;
    // Main thread, after an admin-server restart: drops the image clients.
    void detach();
    // The admin server's thread: the socket of a "/vumeterleft" or
    // "/vumeterright" client, owned from here on.
    void attachLeft(socketOps::tSOCKET socket);
    void attachRight(socketOps::tSOCKET socket);

    int leftLevel();
    int rightLevel();

private:
    WEX_namespace::mutex m_lock;
    int m_left = 0;
    int m_right = 0;
};

// Created by createVUPush, deleted by deleteVUPush; null outside a run.
extern VUPush* g_vuPush;

class vuMeterStream {
public:
    // Main thread: accepts new byte-stream clients again (end of start-up).
    static void enable();
    // Main thread: refuses new clients and ends the running ones (shutdown).
    static void shutdown();
    static bool enabled();
    // Decode thread; right is negative for a block that is not stereo.
    static void setLevels(int left, int right);
    // The admin server's thread: a "/vu.bin" client with its period in
    // milliseconds; the socket is owned from here on.
    static void start(int periodMs, socketOps::tSOCKET socket);
};
