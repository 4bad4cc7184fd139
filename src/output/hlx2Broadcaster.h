#pragma once
// The broadcaster of a version-2 endpoint (outprotocol 2: protocol 2.0, 3:
// 2.1): connects to the server, logs in (in 2.1 with the cipher key the
// server hands out), negotiates the stream, announces the station, then
// sends the encoder's output in audio frames paced by the playing time
// they carry (framePacer) and the
// endpoint's titles as XML metadata pieces in the same stream, each at its
// send time, and (2.1) the intro and backup files between the audio frames,
// sending those the server took again after each new login. It is
// therefore its own metadata sink. Whatever breaks the connection is
// logged, followed by a 30-second wait and a new connection.
// As for a version-1 stream, a server that reads slower than the bit rate
// (vantorProtocol::slowReaderCheck) or takes no bytes for the block limit is
// dropped, and each login starts from the live audio with an empty ring; the
// current title then goes to this endpoint again unless a newer one waits.
// Waiting titles no longer wait for the audio the login threw away (those of
// tracks that are over collapse to the newest), and none goes out before the
// first audio of the connection.
//
// Run as Tthread<hlx2Broadcaster>; the body ends when the stop flag is set.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "output/baseBroadcaster.h"
#include "output/metadataSink.h"

class encoderOutputBuffer;
class startGate;

class hlx2Broadcaster : public metadataSink, public baseBroadcaster {
public:
    // Main thread. The ring belongs to the endpoint's encoder, which outlives
    // this object; this broadcaster is its only reader. The thread waits at
    // startAt (when given) before it connects; the gate outlives the thread.
    // The endpoint's name goes into the encoder-rate warning.
    hlx2Broadcaster(const std::string& serverHost, int serverPort, int streamId, const std::string& userId,
                    const std::string& authentication, const std::string& encoderName, int bitRate,
                    bool sendSongFormXml, bool sendFrameIdFormXml, encoderOutputBuffer* outputBuffer,
                    bool protocol21, startGate* startAt = nullptr, const std::string& endpointName = std::string());
    // Closes the socket. The thread must have ended, and so must the
    // ring's writer (the encoder's writes wake this object's thread).
    ~hlx2Broadcaster() override;

    // metadataSink: any thread; each takes only the queue's or this object's
    // own lock, briefly.
    void putTrackInfo(const trackInfo& info) override;
    void putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime) override;
    trackInfo lastTaken() override;
    // {unsent bytes of the send buffer, option hlxmetadatafudgefactor}
    latencyInfo latency() override;
    // {unsent bytes of the send buffer, 0.0}
    latencyInfo bufferLatency() override;
    void titlesToLiveAudio() override;

    std::string protocolName() const override { return "Vantor 2.0/2.1"; }
    // Protocol 2.1 only (2.0 throws "Helixon 2.0 does not support special
    // file relays"): queued, and sent between audio frames once streaming.
    // A null file or an empty name is ignored with a warning.
    void relaySpecialFile(filePtr file, const uniString::utf8& name, int type) override;
    void clearSpecialFiles(int type) override;

    // The thread body.
    int operator()();

    // "[HLX2] " followed by a number drawn at construction and a blank: the
    // start of every log line of this broadcaster.
    const std::string& logPrefix() const;
    // The largest payload of the current (or last) connection.
    int maxPayload() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

namespace hlx2 {

// Seconds a reply may take, from its request to its last byte.
constexpr int kReplyDeadlineSeconds = 30;
// Seconds a name lookup and, after it, a connect may take.
constexpr int kConnectTimeLimitSeconds = 15;
// The send buffer: two largest metadata documents' worth.
constexpr std::uint32_t kSendBufferBytes = 540672;

} // namespace hlx2
