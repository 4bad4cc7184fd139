#pragma once
// What every connection that pushes one endpoint's encoded stream to a
// streaming server offers, whatever its protocol: a status text and a byte
// count for the admin status, the protocol's name, the upload and removal of
// special files (intro and backup files), and the two waits a broadcaster
// makes while its server is out of reach.
//
// A broadcaster registers with g_broadcastStallManager (which must exist) on
// construction and unregisters on destruction.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class encoderOutputBuffer;
struct fileCloser;
// The one owner of an open FILE (support/fileUtils.h).
typedef std::unique_ptr<std::FILE, fileCloser> filePtr;
namespace uniString {
class utf8;
}

class baseBroadcaster {
public:
    // Called on the thread that creates the broadcaster (the main thread).
    // Throws std::logic_error when no stall manager exists, and the manager's
    // error when the registration fails.
    baseBroadcaster();
    // Called on the thread that deletes it, after its own thread has ended.
    virtual ~baseBroadcaster();
    baseBroadcaster(const baseBroadcaster&) = delete;
    baseBroadcaster& operator=(const baseBroadcaster&) = delete;

    // The protocol's name for messages ("Vantor 1.0"). Any thread; no lock.
    virtual std::string protocolName() const = 0;

    // Hands an encoded special file to the broadcaster for upload to its
    // server: type 0 the backup file, 1 the intro file. Called by the
    // special-file converter's thread; when it returns, the broadcaster owns
    // the open file and the temporary file at name (it removes it when done
    // with it); when it throws, the file is closed and the one at name is
    // still the caller's. The base throws "Internal error. <protocol> does
    // not support special file relays"; only a protocol with special files
    // overrides it.
    virtual void relaySpecialFile(filePtr file, const uniString::utf8& name, int type);
    // Removes the special file of that type on the server; same rules.
    virtual void clearSpecialFiles(int type);

    // The admin status (main thread); each takes the broadcaster's lock briefly.
    std::string status() const;
    std::uint64_t bytesSent() const;

protected:
    // The broadcaster's own thread (and its constructor).
    void setStatus(const std::string& text);
    void addBytesSent(std::uint64_t n);

    // After a failed connection or a disconnect, on the broadcaster's own
    // thread: marks it stalled for the given seconds, sleeping one second at a
    // time, and empties the encoder's output ring after each second in which
    // the stall manager allows it. Ends early only when the stop flag is set,
    // which also ends the second it sleeps in.
    void stalledWait(int seconds, encoderOutputBuffer& buffer);
    // Right after stalledWait: waits up to the given seconds, one at a time,
    // and leaves once the ring holds at least half its capacity (audio to
    // start the next connection with) or the stop flag is set (at once).
    void prebufferWait(int seconds, encoderOutputBuffer& buffer);

    // At each login, on the broadcaster's own thread: the server lost this
    // endpoint's audio and title while it was away. What piled up in the ring
    // meanwhile is stale, so the ring is emptied and the listeners join the
    // live audio, where the other endpoints are; the titles waiting for this
    // endpoint no longer wait for the audio thrown away
    // (sourceAndEndpointManager::titlesToLiveAudio). With replayTitle, the current
    // title of the source on the air goes to this endpoint alone, timed from
    // that audio (sourceAndEndpointManager::replayToEndpoint); the others
    // keep theirs.
    void startFromLiveAudio(encoderOutputBuffer& ring, bool replayTitle);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
