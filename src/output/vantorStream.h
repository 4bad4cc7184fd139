#pragma once
// The broadcaster of a version-1 endpoint: logs in to the server as the
// source of a stream on the server's port + 1 (password line, reply lines,
// "icy-" header block) and pushes the encoder's output to it, paced by the
// playing time of the frames it carries (framePacer). Titles of the endpoint go out separately
// (vantorMetadata).
//
// Run as Tthread<vantorStream>; the body ends when the stop flag is set.
// Every failure of one endpoint, whatever it is, is logged and followed by a
// wait and a new connection: it never stops the program or another endpoint.

#include <cstdint>
#include <memory>
#include <string>

#include "output/baseBroadcaster.h"

class encoderOutputBuffer;

class startGate;

// Told on the stream's thread when its connection starts carrying audio
// (true) and when that connection ends (false). The endpoint's title sender
// listens: a version-1 server refuses titles while it has no source.
class streamAirListener {
public:
    virtual void streamOnAir(bool onAir) noexcept = 0;

protected:
    ~streamAirListener() = default;
};

class vantorStream : public baseBroadcaster {
public:
    // States of the connection, by number.
    enum state { EMPTY = 0, SENDPASS = 1, KILL = 2, SENDMSG = 3, SENDSTREAM = 4, GETREPLY = 5, SENDINFO = 6 };

    // Main thread. The output ring belongs to the endpoint's encoder, which
    // outlives this object; this stream is its only reader.
    // The thread waits at startAt (when given) before it connects; the gate
    // outlives the thread. The endpoint's name goes into the connect and
    // disconnect lines. onAir (when given) outlives the thread.
    vantorStream(const std::string& serverAddress, unsigned serverPort, const std::string& password, int bitRate,
                 const std::string& encoderName, encoderOutputBuffer* outputBuffer, startGate* startAt = nullptr,
                 const std::string& endpointName = std::string(), streamAirListener* onAir = nullptr);
    // Closes the socket when it is open. The thread must have ended.
    ~vantorStream() override;

    std::string protocolName() const override { return "Vantor 1.0"; }

    // The thread body.
    int operator()();

    // "[STREAM] " and a number drawn at construction: the start of every log
    // line of this stream.
    const std::string& logPrefix() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

namespace vantorProtocol {

// Seconds a reply from the server may take, from the connect to the last
// reply line, before the stream disconnects and connects again.
constexpr int kReplyDeadlineSeconds = 30;
// Seconds a name lookup and, after it, a connect may take.
constexpr int kConnectTimeLimitSeconds = 15;

// The header block after a successful login: one "name:value" line per
// field, CR LF after each, an empty line at the end. Reads the station
// options (streamtitle, genre, streamurl, irc, icq, aim, public).
std::string headerBlock(const std::string& encoderName, int bitRate);

// What "content-type:audio/" is followed by: "mp3" is sent as "mpeg".
std::string contentSubtype(const std::string& encoderName);

// A healthy server keeps the encoder's ring near empty: the road runs at most
// a second ahead of the clock and the stream sends at the bit rate in slices
// of a third of a second or more. A backlog (ring plus the slice not yet
// sent) above kBacklogMarkSeconds of audio for longer than kSlowReaderLimitMs
// means a server that reads slower than the bit rate: it is disconnected with
// "the server reads N B/s of M B/s" on its disconnect line. A hiccup shorter than 2 s stays below
// the limit and loses nothing.
constexpr unsigned kBacklogMarkSeconds = 3;
constexpr int kSlowReaderLimitMs = 5000;
std::uint64_t backlogMarkBytes(int bitRate);

// That rule, for a stream of either protocol, on the stream's own thread.
class slowReaderCheck {
public:
    explicit slowReaderCheck(int bitRate) noexcept : m_bitRate(bitRate) {}
    // A new connection, or the stream starting again from the live audio.
    void reset() noexcept;
    // The server's socket took n bytes.
    void sent(std::uint64_t n) noexcept { m_sentBytes += n; }
    // The socket refused bytes: it took none, or only part of what was offered.
    void socketFull() noexcept { m_socketFullSeen = true; }
    // backlogBytes: the ring's fill plus what the stream's own buffer has not sent;
    // nowMs on the steady clock. True when the server is too slow: reason is then
    // "the server reads N B/s of M B/s", and the count starts over.
    bool tooSlow(std::int64_t nowMs, std::uint64_t backlogBytes, std::string& reason);

private:
    const int m_bitRate;
    std::uint64_t m_sentBytes = 0;      // bytes the socket took since reset
    std::int64_t m_backlogSinceMs = -1;  // -1 while the backlog is below the mark
    std::uint64_t m_sentAtMark = 0;     // m_sentBytes when the backlog rose above it
    bool m_socketFullSeen = false;      // the socket refused bytes while above the mark
};

// About two seconds of audio in the kernel: a server that stops reading then
// fills the socket within seconds, and the block limit can drop it before the
// encoder's ring fills behind it; a slow one builds its backlog where the
// check above sees it.
void limitSendBuffer(int socket, int bitRate) noexcept;

// How long a server may refuse every byte (its socket stays full) before it
// is dropped: shorter than the audio the encoder's ring holds at the bit
// rate, so that a full ring never holds up the encoders, and at most 5 s.
int sendBlockLimitMs(int bitRate, unsigned ringBytes);

} // namespace vantorProtocol
