/*
 * Runs one endpoint's audio connection on its own thread, again and again until the stop flag is
 * set. After the connect each pass moves a small state machine on: the password goes out, the
 * reply is read line by line, the header block follows, and then encoder bytes go from the shared
 * ring through a slice buffer to the socket, at the speed the pacer allows. A step that fails
 * leaves its cause in m_killReason and moves to KILL, which logs it, closes the socket and waits
 * before the next connect. Exceptions end a connection through recover() instead. The title sender
 * hears through tellOnAir when audio starts and stops flowing.
 */
#include "output/vantorStream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "support/byteBuffer.h"
#include "output/framePacer.h"
#include "output/frameStart.h"
#include "output/outputLog.h"
#include "output/serverConnector.h"
#include "support/circularBuffer.h"
#include "support/socketHandle.h"
#include "support/socketOps.h"
#include "support/startGate.h"
#include "support/steadyClock.h"
#include "support/stringUtils.h"
#include "support/thread.h"
#include "support/wakeSignal.h"

namespace vantorProtocol {

// The subtype for "content-type:audio/": mp3 has the registered name "mpeg", while another encoder
// name is used unchanged, so "aac" gives audio/aac.
std::string contentSubtype(const std::string& encoderName)
{
    return encoderName == "mp3" ? std::string("mpeg") : encoderName;
}

// bitRate is in bits per second. The empty line at the end closes the block; audio bytes follow
// directly after it on the same connection.
std::string headerBlock(const std::string& encoderName, int bitRate)
{
    std::string h;
    h += "icy-name:" + g_config.streamtitle() + "\r\n";
    h += "icy-genre:" + g_config.genre() + "\r\n";
    h += "icy-url:" + g_config.streamurl() + "\r\n";
    h += "icy-irc:" + g_config.irc() + "\r\n";
    h += "icy-icq:" + g_config.icq() + "\r\n";
    h += "icy-aim:" + g_config.aim() + "\r\n";
    h += "icy-pub:" + std::to_string(g_config.public_()) + "\r\n";
    h += "content-type:audio/" + contentSubtype(encoderName) + "\r\n";
    // Four seconds of audio in bytes: 128000 bit/s gives 16000 * 4 = 64000, and the icy-br line
    // below gives 128.
    h += "icy-prebuffer:" + std::to_string((bitRate / 8) * 4) + "\r\n";
    h += "icy-br:" + std::to_string(bitRate / 1000) + "\r\n";
    h += "\r\n";
    return h;
}

// The number of waiting bytes above which the server counts as behind, as kBacklogMarkSeconds of
// audio. At 128000 bit/s that is 16000 bytes for each of those seconds; the floor of one byte per
// second covers tiny, zero and negative rates.
std::uint64_t backlogMarkBytes(int bitRate)
{
    const int bytesPerSecond = bitRate > 8 ? bitRate / 8 : 1;
    return static_cast<std::uint64_t>(bytesPerSecond) * kBacklogMarkSeconds;
}

// Called at each login and each disconnect, so that one connection's backlog is never held against
// the next. A m_backlogSinceMs of -1 means that no backlog is being timed.
void slowReaderCheck::reset() noexcept
{
    m_sentBytes = 0;
    m_backlogSinceMs = -1;
    m_sentAtMark = 0;
    m_socketFullSeen = false;
}

// Tells whether the backlog has stayed above the mark for longer than kSlowReaderLimitMs while the
// socket was seen full. It is asked before each slice and keeps its timing between calls; reason
// is written only when the answer is true.
bool slowReaderCheck::tooSlow(std::int64_t nowMs, std::uint64_t backlogBytes, std::string& reason)
{
    // A backlog exactly at the mark is still fine. One look at or below it ends the period, so
    // only an unbroken backlog adds up.
    if (backlogBytes <= backlogMarkBytes(m_bitRate)) {
        m_backlogSinceMs = -1;
        return false;
    }
    // The first look above the mark only opens the period. The sent counter is noted so that the
    // rate below covers this period alone, and a full socket seen earlier does not count.
    if (m_backlogSinceMs < 0) {
        m_backlogSinceMs = nowMs;
        m_sentAtMark = m_sentBytes;
        m_socketFullSeen = false;
        return false;
    }
    const std::int64_t over = nowMs - m_backlogSinceMs;
    // Only the server's fault when its socket is what holds the bytes back.
    if (over <= kSlowReaderLimitMs || !m_socketFullSeen) return false;
    // 480000 bytes taken in 60000 ms give 480000 * 1000 / 60000 = 8000 B/s, reported against the
    // 16000 B/s of a 128000 bit/s stream.
    const std::uint64_t taken = m_sentBytes - m_sentAtMark;
    reason = "the server reads " + std::to_string(taken * 1000 / static_cast<std::uint64_t>(over)) + " B/s of " +
             std::to_string(m_bitRate / 8) + " B/s";
    // A further call starts a new period instead of reporting the same one again.
    m_backlogSinceMs = -1;
    return true;
}

// Keeps the kernel from hiding a slow server behind a large buffer: with little room, the socket
// soon reports full and the checks in sendAudio can see it. If the option cannot be set, the
// connection goes on with the system's size.
void limitSendBuffer(int socket, int bitRate) noexcept
{
    // Two seconds of audio: 128000 / 4 = 32000 bytes at 16000 B/s. Below 65536 bit/s the minimum
    // of 16384 applies.
    const int sendBuffer = std::max(16384, bitRate / 4);
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// How long a full socket may take no bytes before the connection is given up: half the time the
// ring can hold, within 1 to 5000 ms. A ring of 262144 bytes holds 6553.6 ms at 320000 bit/s, so
// the limit is 3276 ms; at 128000 bit/s half is 8192 ms and the limit stays 5000.
int sendBlockLimitMs(int bitRate, unsigned ringBytes)
{
    // Also keeps the division below from a zero rate.
    if (bitRate <= 0) return 5000;
    // Bytes times 8 bits times 1000 ms, over bits per second. Computed in double, so a large ring
    // cannot overflow the product.
    const double ringMs = static_cast<double>(ringBytes) * 8000.0 / static_cast<double>(bitRate);
    const double half = ringMs / 2.0;
    if (half >= 5000.0) return 5000;
    return half < 1.0 ? 1 : static_cast<int>(half);
}

} // namespace vantorProtocol

namespace {

// Room for one message at a time: the password line, a reply line or the header block.
const unsigned kMessageBufferBytes = 4096;
// Room for one slice of audio, which sendAudio limits to a second of the pacer's rate.
const unsigned kAudioBufferBytes = 262144;
// A pass with nothing to do waits this long, unless it knows what it waits for.
const int kPassStepMs = 10;
// The longest wait for the encoder's next bytes before the pass looks again.
const int kBytesWaitMs = 333;
// The longest wait for the pacing, in milliseconds of the pacing clock.
const std::int64_t kPacingWaitMaxMs = 1000;

} // namespace

// The connection's state, used by the thread that runs operator(). It outlives single connections,
// so whatever belongs to one connection has to be set back in runConnection, startFromLiveAudio,
// kill or recover.
struct vantorStream::impl {
    impl(vantorStream& self, const std::string& serverAddress, unsigned serverPort, const std::string& password,
         int bitRate, const std::string& encoderName, encoderOutputBuffer* outputBuffer,
         const std::string& endpointName)
        : m_self(self),
          m_logPrefix("[STREAM] " + std::to_string(std::rand())),
          m_endpointText(" (" + (endpointName.empty() ? std::string() : "endpoint " + endpointName + " at ") +
                         serverAddress + ":" + std::to_string(static_cast<std::uint16_t>(serverPort + 1)) + ")"),
          m_serverAddress(serverAddress),
          m_serverPort(serverPort),
          m_password(password),
          m_pacer(bitRate),
          m_bitRate(bitRate),
          m_encoderName(encoderName),
          m_outputBuffer(outputBuffer),
          m_blockLimitMs(vantorProtocol::sendBlockLimitMs(bitRate, outputBuffer ? outputBuffer->size() : 262144u)),
          m_slowReader(bitRate)
    {
        // Used for the debug lines of setState only.
        m_stateNames = {{EMPTY, "EMPTY"},         {SENDPASS, "SENDPASS"}, {KILL, "KILL"},
                        {SENDMSG, "SENDMSG"},     {SENDSTREAM, "SENDSTREAM"},
                        {GETREPLY, "GETREPLY"},   {SENDINFO, "SENDINFO"}};
        m_messageBuffer.allocate(kMessageBufferBytes);
        m_audioBuffer.allocate(kAudioBufferBytes);
    }

    void waitForHeadStart();
    void runConnection();
    void pass();
    bool connectToServer();
    void closeConnection() noexcept;
    void setState(int s);
    void sendMessage();
    // Returns 1 after a line, 0 when nothing more is there for now or the reply is complete, and
    // -1 when the connection has to end.
    int readReply();
    bool parseReplyLine();
    // Returns the bytes the socket took, 0 when none went out this time, and -1 when the
    // connection has to end.
    int sendAudio();
    std::uint64_t computeCredit();
    void resetPacing() noexcept;
    void startFromLiveAudio();
    bool serverTooSlow(std::int64_t now);
    void kill();
    void recover() noexcept;
    bool loginTimedOut();
    void waitAfterConnectFailure();
    void idle();
    void waitForBytes(int ms);
    void waitForMoreBytes(unsigned than, int ms);
    void tellOnAir(bool onAir) noexcept;
    void sleepMs(int ms);

    vantorStream& m_self;
    const std::string m_logPrefix;
    // " (endpoint NAME at HOST:PORT)": which endpoint and server a line is about.
    const std::string m_endpointText;
    // Why the connection ends, for the disconnect line.
    std::string m_killReason;
    std::size_t m_replyBytes = 0;  // reply bytes received on this connection
    socketHandle m_socket;  // none: no connection
    const std::string m_serverAddress;
    const unsigned m_serverPort;
    const std::string m_password;
    int m_state = EMPTY;
    // The state to enter once m_messageBuffer has gone out completely; whoever sets SENDMSG sets
    // this too.
    int m_nextState = 0;
    std::map<int, std::string> m_stateNames;
    byteBuffer<nullLock> m_messageBuffer;
    // Bytes already taken from the ring but not yet all sent. A new slice is loaded only when
    // nothing of the last one is pending.
    byteBuffer<nullLock> m_audioBuffer;
    // Set by a step that moved bytes in this pass; without it the pass waits at its end.
    bool m_activity = false;
    // Zero while the next reply line is the one that decides the login.
    int m_replyLineCount = 0;
    framePacer m_pacer;
    std::uint64_t m_totalSentBytes = 0;
    const int m_bitRate;
    const std::string m_encoderName;
    encoderOutputBuffer* const m_outputBuffer;
    serverConnector m_connector;
    const int m_blockLimitMs;
    std::int64_t m_loginDeadlineMs = 0;  // steady clock
    std::int64_t m_blockedSinceMs = -1;  // steady clock; -1 while the socket takes bytes
    startGate* m_startAt = nullptr;      // not owned
    streamAirListener* m_onAir = nullptr;  // not owned
    // The last value given to m_onAir, so that it hears changes only.
    bool m_toldOnAir = false;
    // The ring was emptied at the login: its first bytes up to a frame header are dropped.
    bool m_alignPending = false;
    std::uint64_t m_connectionSentBytes = 0;  // audio bytes the socket took on this connection
    vantorProtocol::slowReaderCheck m_slowReader;
    // What a pass without activity waits for at its end: its own step by default; the
    // pacing's next credit (m_idleMs set to it), nothing (0), or the server's reply.
    int m_idleMs = kPassStepMs;
    bool m_idleForReply = false;
    wakeSignal m_wake;  // woken by the stop flag, and by the encoder's writes while waitForBytes runs
};

// startAt and onAir may be null; when given, they must live as long as the thread runs. A null
// outputBuffer throws std::logic_error.
vantorStream::vantorStream(const std::string& serverAddress, unsigned serverPort, const std::string& password,
                           int bitRate, const std::string& encoderName, encoderOutputBuffer* outputBuffer,
                           startGate* startAt, const std::string& endpointName, streamAirListener* onAir)
    : m_impl(new impl(*this, serverAddress, serverPort, password, bitRate, encoderName, outputBuffer, endpointName))
{
    m_impl->m_startAt = startAt;
    m_impl->m_onAir = onAir;
    if (!outputBuffer) throw std::logic_error("vantorStream no output buffer");
    setStatus("Disconnected");
}

// The thread must have left operator() before this, since it works on m_impl to its end.
vantorStream::~vantorStream() { m_impl->closeConnection(); }

const std::string& vantorStream::logPrefix() const { return m_impl->m_logPrefix; }

// Each turn of the loop is one connection attempt with everything that follows from it. The waits
// between attempts lie in connectToServer, kill and recover, so the loop itself needs none.
int vantorStream::operator()()
{
    impl& d = *m_impl;
    outputLog::info(d.m_logPrefix + " giving replay gain calculator a head start");
    d.waitForHeadStart();
    outputLog::info(d.m_logPrefix + " running");
    d.setState(EMPTY);
    d.m_replyLineCount = 0;
    while (!stopFlag()) {
        // One endpoint's failure is its own: log it, wait, connect again.
        try {
            d.runConnection();
        } catch (const std::exception& e) {
            outputLog::error(d.m_logPrefix + " " + e.what());
            d.recover();
        } catch (...) {
            outputLog::error(d.m_logPrefix + " Unknown exception");
            d.recover();
        }
    }
    return 0;
}

void vantorStream::impl::waitForHeadStart()
{
    // The stop flag ends the wait too, so a start-up that fails later still ends this thread.
    if (m_startAt) (void)m_startAt->wait();
}

// Carries one connection from the connect to its close. When the connect fails, connectToServer
// has already done the waiting, so returning at once is enough.
void vantorStream::impl::runConnection()
{
    if (!connectToServer()) return;
    // The connector leaves the state at EMPTY, in which a pass does nothing; this starts the
    // login.
    setState(SENDPASS);
    m_killReason.clear();
    m_replyBytes = 0;
    outputLog::info(m_logPrefix + " Connected to host server" + m_endpointText);
    socketOps::setNonblock(m_socket.get(), true);  // the connector made it so already
    // One deadline for the whole login, not for each line: it also bounds the sending of the
    // password and of the header block.
    m_loginDeadlineMs = steadyMilliseconds() + vantorProtocol::kReplyDeadlineSeconds * 1000;
    m_blockedSinceMs = -1;
    while (m_socket.valid() && !stopFlag()) pass();
}

// One step of the connection, ending in a wait unless bytes moved.
void vantorStream::impl::pass()
{
    m_activity = false;
    if (m_state != EMPTY) {
        // Each test follows the one before in the same pass, so a state set
        // by an earlier step is handled now when its test comes later.
        if (m_state == SENDPASS) {
            m_self.setStatus("Negotiating");
            m_messageBuffer.clear();
            m_messageBuffer.writeStringTHROW(m_password + "\r\n", true);
            setState(SENDMSG);
            // Must be set before sendMessage runs just below, which may finish the message and
            // move on in this same pass.
            m_nextState = GETREPLY;
        }
        if (m_state == SENDMSG) sendMessage();
        if (m_state == GETREPLY) {
            // At most one line per pass; a result of 1 leaves the state at GETREPLY, and the next
            // pass reads on.
            if (readReply() < 0) {
                // The general text is only for a step that left no closer reason.
                if (m_killReason.empty()) m_killReason = "the reply was refused";
                setState(KILL);
            }
        }
        if (m_state == SENDINFO) {
            m_messageBuffer.clear();
            m_messageBuffer.writeStringTHROW(vantorProtocol::headerBlock(m_encoderName, m_bitRate), true);
            // The test for SENDMSG is already behind, so the block goes out in the next pass,
            // after the ring has been emptied for the new listeners.
            setState(SENDMSG);
            m_nextState = SENDSTREAM;
            startFromLiveAudio();
            outputLog::info(m_logPrefix + " Sending stream information");
            m_self.setStatus("OK");
        }
        if (m_state == SENDSTREAM) {
            if (sendAudio() < 0) {
                if (m_killReason.empty()) m_killReason = "sending failed";
                setState(KILL);
            }
        }
        // Last in the order, so that a failure in any step above is handled in the same pass.
        if (m_state == KILL) kill();
    }
    if (!m_activity && !stopFlag()) idle();
    // A step's choice of wait holds for its own pass only.
    m_idleMs = kPassStepMs;
    m_idleForReply = false;
}

void vantorStream::impl::idle()
{
    if (m_idleForReply && m_socket.valid()) {
        // The reply wakes the pass as it arrives; the step still bounds the wait for the stop flag.
        (void)waitForSocket(m_socket.get(), false, kPassStepMs);
        return;
    }
    sleepMs(m_idleMs);
}

// The condition is never true, so the full time passes unless the stop flag ends it. Zero returns
// at once.
void vantorStream::impl::sleepMs(int ms)
{
    if (ms > 0) (void)m_wake.waitFor([] { return false; }, ms);
}

void vantorStream::impl::waitForBytes(int ms) { waitForMoreBytes(0, ms); }

// Waits until the ring holds more than the given number of bytes, at most ms. A caller that has
// already searched what is there passes that count; with 0 the same bytes would end the wait at
// once.
void vantorStream::impl::waitForMoreBytes(unsigned than, int ms)
{
    // Registered before the fill is tested, so that a write between the test and the wait still
    // wakes it.
    m_outputBuffer->notifyOnBytes(&m_wake);
    (void)m_wake.waitFor([this, than] { return m_outputBuffer->fill() > than; }, ms);
    m_outputBuffer->notifyOnBytes(nullptr);
}

// sendAudio calls this after every send, but only a change reaches the listener. As the told value
// starts as false, a login that fails before any audio tells nothing.
void vantorStream::impl::tellOnAir(bool onAir) noexcept
{
    if (!m_onAir || m_toldOnAir == onAir) return;
    m_toldOnAir = onAir;
    m_onAir->streamOnAir(onAir);
}

// Returns true with m_socket connected. On failure it returns false only after about 30 seconds of
// waiting, except when the stop flag ended the attempt.
bool vantorStream::impl::connectToServer()
{
    m_self.setStatus("Connecting");
    outputLog::info(m_logPrefix + " Creating stream socket");
    if (!isDottedAddress(m_serverAddress)) outputLog::info(m_logPrefix + " Resolving stream host");
    std::string reason;
    // The stream's port is one above the configured port, which takes the titles.
    const int port = static_cast<std::uint16_t>(m_serverPort + 1);
    const serverConnector::outcome result =
        m_connector.connect(m_serverAddress, port, vantorProtocol::kConnectTimeLimitSeconds, m_socket, reason);
    if (result == serverConnector::connected) {
        vantorProtocol::limitSendBuffer(m_socket.get(), m_bitRate);
        return true;
    }
    if (result == serverConnector::stopped) return false;
    if (g_config.vantordebug()) outputLog::debug(m_logPrefix + " " + reason);
    const std::string why = (reason.empty() ? std::string() : ": " + reason) + m_endpointText;
    if (result == serverConnector::resolveFailed) {
        outputLog::warning(m_logPrefix + " Error resolving stream host [waiting 30s]" + why);
        m_self.setStatus("Error resolving stream host");
    } else {
        outputLog::warning(m_logPrefix + " Error connecting to stream host [waiting 30s]" + why);
        m_self.setStatus("Error connecting to stream host");
    }
    closeConnection();
    // 25 and 5 seconds make up the 30 announced in the log line.
    m_self.stalledWait(25, *m_outputBuffer);
    m_self.prebufferWait(5, *m_outputBuffer);
    return false;
}

// Harmless without a connection. An invalid m_socket is also what ends the loop of passes in
// runConnection.
void vantorStream::impl::closeConnection() noexcept
{
    m_socket.reset();
}

// Only records the state; the work belonging to it is done by the tests in pass.
void vantorStream::impl::setState(int s)
{
    m_state = s;
    if (g_config.vantordebug()) {
        const auto it = m_stateNames.find(s);
        outputLog::debug(m_logPrefix + " State Transition " + (it == m_stateNames.end() ? std::to_string(s) : it->second));
    }
}

// When true it has also logged the timeout and set m_killReason, so the caller must end the
// connection.
bool vantorStream::impl::loginTimedOut()
{
    if (steadyMilliseconds() <= m_loginDeadlineMs) return false;
    outputLog::warning(m_logPrefix + " No reply from stream host within " +
                       std::to_string(vantorProtocol::kReplyDeadlineSeconds) + "s");
    m_killReason = "no reply within " + std::to_string(vantorProtocol::kReplyDeadlineSeconds) + "s";
    return true;
}

// Sends what the socket takes of m_messageBuffer. A partly sent message stays pending and SENDMSG
// stays set, so the next pass sends the rest.
void vantorStream::impl::sendMessage()
{
    // Cleared first and copied right after the send, so that neither an older error nor a later
    // call is mistaken for this one's.
    errno = 0;
    const int r = m_messageBuffer.sendPending(m_socket.get());
    const int error = errno;
    if (r > 0) m_activity = true;
    if (m_messageBuffer.pending() == 0) {
        // Emptied before the next state, because readReply gathers the reply lines in the same
        // buffer.
        m_messageBuffer.clear();
        setState(m_nextState);
        m_nextState = 0;
    } else if (r < 0) {
        // A full socket is no failure: wait until it takes bytes again, within the login's deadline.
        if (!wouldBlockError(error)) {
            m_killReason = "sending failed: " + socketOps::errorString(error);
            setState(KILL);
        } else if (loginTimedOut()) {
            setState(KILL);
        } else {
            waitForSocket(m_socket.get(), true, 100);
        }
    }
}

// Reads byte by byte and keeps an unfinished line in m_messageBuffer, so a line may arrive over
// several passes. For "OK2", one more line and an empty line it returns 1, 1 and then 0 with the
// state at SENDINFO.
int vantorStream::impl::readReply()
{
    for (;;) {
        char c = 0;
        const ssize_t n = ::recv(m_socket.get(), &c, 1, 0);
        if (n == 0) {
            // A wrong password often gets no answer at all, only the close.
            if (m_replyBytes == 0)
                m_killReason = "closed without a reply (the server refused the login: most likely a wrong "
                               "password, or a mount on that port that takes another one)";
            else {
                std::string partial;
                m_messageBuffer.toString(partial);
                m_killReason = "closed during the reply [" + loggableText(partial) + "]";
            }
            return -1;
        }
        if (n < 0) {
            const int error = errno;
            if (!wouldBlockError(error)) {
                m_killReason = "receiving failed: " + socketOps::errorString(error);
                return -1;
            }
            // Nothing has arrived yet: 0 lets the pass wait briefly and try again until the
            // login's deadline.
            return loginTimedOut() ? -1 : 0;
        }
        m_activity = true;
        ++m_replyBytes;
        // Skipped, so that lines ending in LF and in CR LF read alike.
        if (c == '\r') continue;
        if (c != '\n') {
            m_messageBuffer.writeTHROW(reinterpret_cast<const std::uint8_t*>(&c), 1, false);
            continue;
        }
        // An empty line ends the reply, and the header block is next.
        if (m_messageBuffer.writePos() == 0) {
            setState(SENDINFO);
            m_replyLineCount = 0;
            m_messageBuffer.clear();
            return 0;
        }
        if (!parseReplyLine()) {
            m_replyLineCount = 0;
            return -1;
        }
        ++m_replyLineCount;
        m_messageBuffer.clear();
        return 1;
    }
}

// Judges the first line only: it must contain "OK" in capitals, as in "OK2". Later lines are
// accepted whatever they say.
bool vantorStream::impl::parseReplyLine()
{
    std::string line;
    m_messageBuffer.toString(line);
    if (m_replyLineCount == 0) {
        if (line.find("OK") == std::string::npos) {
            outputLog::warning(m_logPrefix + " Got response from server[" + loggableText(line) + "]");
            m_killReason = "the server replied [" + loggableText(line) + "]";
            setState(KILL);
            return false;
        }
        outputLog::info(m_logPrefix + " Host server gave success (" + loggableText(line) + ")");
        outputLog::info(m_logPrefix + " Stream to " + m_serverAddress + " established");
    }
    return true;
}

// Loads a slice when the last one is gone and credit is due, then sends what the socket takes. It
// does its own waiting where it knows what it waits for, and sets m_idleMs to 0 there so that pass
// adds none.
int vantorStream::impl::sendAudio()
{
    // No credit builds up before the encoder has produced anything: the pacing starts with
    // its first bytes.
    if (m_connectionSentBytes == 0 && m_outputBuffer->fill() == 0) {
        waitForBytes(kBytesWaitMs);
        // The time spent waiting must earn no credit, or the first bytes would go out in a burst.
        resetPacing();
        m_idleMs = 0;
        return 0;
    }
    if (m_alignPending) {
        unsigned seen = 0;
        if (!frameStart::dropToFrame(*m_outputBuffer, seen)) {
            // The bytes seen so far hold no usable frame start, so only more of them are worth
            // another look.
            waitForMoreBytes(seen, kBytesWaitMs);
            resetPacing();
            m_idleMs = 0;
            return 0;
        }
        m_alignPending = false;
        // The pacing starts with the first byte that will really be sent.
        resetPacing();
    }
    if (serverTooSlow(steadyMilliseconds())) return -1;

    if (m_audioBuffer.pending() == 0) {
        const std::uint64_t credit = computeCredit();
        m_audioBuffer.clear();
        if (credit == 0) {
            // Nothing to do before the pacing gives the next bytes.
            const std::int64_t clockMs = m_pacer.waitMs(pacingClockMs(), kPacingWaitMaxMs);
            const std::int64_t multiplier = std::max<std::int64_t>(1, g_timeMultiplier.load());
            // Turns pacing-clock milliseconds into real ones, rounded up so that the pass does not
            // wake before credit is due: 25 ms at a multiplier of 10 give (25 + 9) / 10 = 3 ms.
            m_idleMs = static_cast<int>((clockMs + multiplier - 1) / multiplier);
            return 0;
        }
        const bool debug = g_config.vantordebug();
        if (debug)
            outputLog::debug(m_logPrefix + " readavail=" + std::to_string(m_outputBuffer->fill()) +
                             " writespace=" + std::to_string(m_outputBuffer->freeSpace()));
        // At most one second of audio per slice.
        const std::uint64_t second = static_cast<std::uint64_t>(m_pacer.bytesPerSecond());
        // With 50000 bytes of credit at 16000 B/s this takes 16000; the pacer is told only of the
        // bytes moved.
        const std::uint32_t amount = static_cast<std::uint32_t>(credit < second ? credit : second);
        const std::uint32_t moved = m_audioBuffer.writeFromRing(*m_outputBuffer, amount, true);
        if (debug) outputLog::debug(m_logPrefix + " amt loaded=" + std::to_string(moved));
        // Credit is due but the ring is empty. Unlike at the start, the pacing is not reset, so
        // the stream can catch up when the encoder delivers.
        if (moved == 0) {
            waitForBytes(kBytesWaitMs);
            m_idleMs = 0;
            return 0;
        }
        // Counted when loaded, not when sent: a slice held up by a full socket is not counted
        // again on each try.
        m_pacer.carried(m_audioBuffer.data(), moved);
        double played = 0.0, clock = 0.0;
        // A stream off its pace is only reported; the connection goes on.
        if (m_pacer.offPace(pacingClockMs(), played, clock))
            outputLog::warning(m_logPrefix + " " + offPaceText(played, clock) + m_endpointText);
    }

    errno = 0;
    const int n = m_audioBuffer.sendPending(m_socket.get());
    const int error = errno;
    if (n < 1) {
        if (!wouldBlockError(error)) {
            m_killReason = error != 0 ? "sending failed: " + socketOps::errorString(error) : "the server closed";
            sleepMs(kPassStepMs);
            return -1;
        }
        m_slowReader.socketFull();
        // The server's socket is full: wait for it, but not so long that the
        // encoder's ring fills up behind it and holds up every endpoint.
        const std::int64_t now = steadyMilliseconds();
        // Kept over the passes until the socket takes at least one byte, so the limit applies to
        // an unbroken stop.
        if (m_blockedSinceMs < 0) m_blockedSinceMs = now;
        if (now - m_blockedSinceMs > m_blockLimitMs) {
            outputLog::warning(m_logPrefix + " Stream host stopped reading for " +
                               std::to_string(now - m_blockedSinceMs) + " ms");
            m_killReason = "the server stopped reading";
            m_blockedSinceMs = -1;
            return -1;
        }
        waitForSocket(m_socket.get(), true, 100);
        return 0;
    }
    m_blockedSinceMs = -1;
    // A partial send means that the socket filled up, even though bytes went out.
    if (m_audioBuffer.pending() != 0) m_slowReader.socketFull();
    m_self.addBytesSent(static_cast<std::uint64_t>(n));
    m_totalSentBytes += static_cast<std::uint64_t>(n);
    m_connectionSentBytes += static_cast<std::uint64_t>(n);
    // The first audio taken by the socket releases titles that wait for the stream.
    tellOnAir(true);
    m_slowReader.sent(static_cast<std::uint64_t>(n));
    if (g_config.vantordebug()) outputLog::debug(m_logPrefix + " bytes sent=" + std::to_string(n));
    m_activity = true;
    return n;
}

// The bytes that may be loaded now; 0 means that the stream is ahead of its pace.
std::uint64_t vantorStream::impl::computeCredit()
{
    // A third of a second of audio: 128000 / 24 = 5333 bytes.
    const std::uint64_t minimum = static_cast<std::uint64_t>(m_bitRate / 24);
    const std::int64_t now = pacingClockMs();
    // A clock behind the start would give a negative elapsed time. Starting again from now with a
    // small credit keeps the audio flowing.
    if (now < m_pacer.startMs()) {
        outputLog::warning(m_logPrefix + " error: Timer skew negative!");
        resetPacing();
        return minimum;
    }
    const std::uint64_t credit = m_pacer.credit(now);
    if (credit > 0 && g_config.vantordebug()) {
        const std::int64_t elapsed = now - m_pacer.startMs();
        const std::uint64_t allowed = m_pacer.dueBytes(now);
        outputLog::debug(m_logPrefix + " delta=" + std::to_string(elapsed) + " raw_credit=" + std::to_string(allowed) +
                         " credit=" + std::to_string(credit) + " BPS=" +
                         std::to_string(elapsed > 0 ? allowed * 1000 / static_cast<std::uint64_t>(elapsed) : 0));
    }
    return credit;
}

void vantorStream::impl::resetPacing() noexcept
{
    m_pacer.restart(pacingClockMs());
}

// Prepares a new connection before its header block goes out: what older audio is left is dropped,
// and the counters start from zero.
void vantorStream::impl::startFromLiveAudio()
{
    // kill() leaves an unsent slice here; it belongs to the last connection and must not open this
    // one.
    m_audioBuffer.clear();
    resetPacing();
    // Zero makes sendAudio hold the pacing until the encoder has delivered something.
    m_connectionSentBytes = 0;
    m_slowReader.reset();
    // The title sender is the endpoint's own and waits for nothing of the stream's.
    m_self.startFromLiveAudio(*m_outputBuffer, true);
    m_pacer.resync();
    m_alignPending = true;
}

// The loaded slice counts with the ring, because moving bytes from one to the other does not bring
// them to the server.
bool vantorStream::impl::serverTooSlow(std::int64_t now)
{
    const std::uint64_t backlog =
        static_cast<std::uint64_t>(m_outputBuffer->fill()) + static_cast<std::uint64_t>(m_audioBuffer.pending());
    // The disconnect's warning line carries the reason.
    return m_slowReader.tooSlow(now, backlog, m_killReason);
}

// The ordinary end of a connection, reached through the KILL state. It returns only after the
// waits, with the state at EMPTY and no socket, so runConnection ends and the thread connects
// again.
void vantorStream::impl::kill()
{
    m_self.setStatus("Disconnected");
    outputLog::warning(m_logPrefix + " Disconnecting from stream host [waiting 10s]: " +
                       (m_killReason.empty() ? std::string("closed") : m_killReason) + m_endpointText);
    m_killReason.clear();
    closeConnection();
    // Before the waits, so that titles are held back from the moment the audio stops.
    tellOnAir(false);
    resetPacing();
    setState(EMPTY);
    m_messageBuffer.clear();
    m_replyLineCount = 0;
    m_blockedSinceMs = -1;
    m_slowReader.reset();
    // The two waits of 5 seconds are the 10 in the log line.
    m_self.stalledWait(5, *m_outputBuffer);
    m_self.prebufferWait(5, *m_outputBuffer);
}

// The end of a connection after an exception. It may have struck in any step, so the unsent slice
// and m_nextState are cleared as well. An exception in here is caught too, which keeps the thread
// alive.
void vantorStream::impl::recover() noexcept
{
    try {
        m_self.setStatus("Disconnected");
        closeConnection();
        tellOnAir(false);
        resetPacing();
        setState(EMPTY);
        m_messageBuffer.clear();
        m_audioBuffer.clear();
        m_replyLineCount = 0;
        m_nextState = 0;
        m_blockedSinceMs = -1;
        m_self.stalledWait(5, *m_outputBuffer);
        m_self.prebufferWait(5, *m_outputBuffer);
    } catch (...) {
        // Never spin on a failure that repeats.
        selectSleep(1, 0);
    }
}
