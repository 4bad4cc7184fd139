/*
 * Logs in to a streaming server and then sends it the encoder's audio from a ring at the pace of
 * playback, with titles and files between the audio frames. The thread pops one step at a time
 * from a stack: the step pushed last runs first, and one that must run again pushes itself. Each
 * login row sends a request, reads the reply and checks it, which starts the next row or, after
 * the last, the streaming. Any failure goes through disconnect, which empties the stack, waits and
 * begins again with a new connection. Callers hand over titles and files through queues and then
 * wake the thread.
 */
#include "output/hlx2Broadcaster.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "audio/trackInfo.h"
#include "config/config.h"
#include "output/framePacer.h"
#include "output/frameStart.h"
#include "output/helixonFrame.h"
#include "output/helixonReplies.h"
#include "output/serverConnector.h"
#include "output/titleText.h"
#include "output/introBackupUpload.h"
#include "output/trackInfoQueue.h"
#include "output/vantorMetadata.h"
#include "output/vantorStream.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"
#include "support/socketHandle.h"
#include "support/startGate.h"
#include "support/steadyClock.h"
#include "support/stringUtils.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/urlCoding.h"
#include "support/wakeSignal.h"

namespace {

inline constexpr logTag kHlxTag{"[HLX2]"};

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lowerCase(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Without leading zeros: 0x3901 gives "3901", a smaller value fewer digits.
std::string hex4(std::uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// The steps of the login, in order.
enum loginRow { rowCipher, rowAuth, rowMime, rowSetup, rowBuffer, rowPayload, rowName, rowGenre, rowUrl, rowPub,
                rowFlush, rowStandby };

// What one login step sends as its message type, and the type its reply must carry.
struct rowInfo {
    std::uint16_t type;
    const char* wrongType;  // ends the "Unexpected message type (" reason
};

// Indexed by loginRow, so the lines must stay in the order of that enum; a step added there needs
// its line at the same place here.
const rowInfo kRows[] = {
    {helixon::CIPHER, ") in cipher response."},
    {helixon::AUTHENTICATIONREQUEST, ") in authentication response."},
    {helixon::MSGMIMETYPE, ") in mime type response."},
    {helixon::BROADCASTSETUP, ") in authentication response."},
    {helixon::NEGOTIATEBUFFERSIZE, ") in authentication response."},
    {helixon::MAX_PAYLOAD_SIZE, ") in payload negotiation response."},
    {helixon::ICYNAME, ") in ICY-NAME response."},
    {helixon::ICYGENRE, ") in ICY-GENRE response."},
    {helixon::ICYURL, ") in ICY-URL response."},
    {helixon::ICYPUB, ") in ICY-PUB response."},
    {helixon::FLUSHCACHEDMETADATA, ") in metadata response."},
    {helixon::STANDBY, ") in standby response."},
};

// The other XML form of a document, or empty when the document does not parse.
std::string convertedOrEmpty(uniString::utf8 (*convert)(const uniString::utf8&), const uniString::utf8& xml,
                             const char* kind)
{
    // A document that does not parse must not end the thread. Its other form stays empty, an empty
    // document makes no pieces, and the form that was delivered still goes out.
    try {
        return convert(xml).toStdString();
    } catch (const std::exception& e) {
        kHlxTag.error(std::string("Could not parse ") + kind + " metadata " + e.what());
    } catch (...) {
        kHlxTag.error(std::string("Could not parse ") + kind + " metadata due to unknown exception");
    }
    return std::string();
}

// Station texts go out as their first 255 bytes.
std::string cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

} // namespace


// Holds the connection and everything the thread needs across reconnects. The steps run on that
// one thread; what other callers touch is queued, atomic or locked, apart from the plain reads of
// the pending bytes.
struct hlx2Broadcaster::impl final : private stopWaker {
    typedef void (impl::*step)();

    impl(hlx2Broadcaster& self, const std::string& host, int port, int streamId, const std::string& userId,
         const std::string& authentication, const std::string& encoderName, int bitRate, bool songForm,
         bool frameIdForm, encoderOutputBuffer* ring, bool protocol21, startGate* startAt,
         const std::string& endpointName)
        : m_self(self),
          m_endpointText(endpointName.empty() ? std::string() : " (endpoint " + endpointName + ")"),
          m_prefix(std::to_string(std::rand()) + " "),
          m_logPrefix(std::string(kHlxTag.name()) + " " + m_prefix),
          m_protocol21(protocol21),
          m_host(host),
          m_port(port),
          m_streamId(streamId),
          m_userId(userId),
          m_authentication(authentication),
          m_encoderName(encoderName),
          m_bitRate(bitRate),
          m_songForm(songForm),
          m_frameIdForm(frameIdForm),
          m_ring(ring),
          m_startAt(startAt),
          m_blockLimitMs(vantorProtocol::sendBlockLimitMs(bitRate, ring ? ring->size() : 262144u)),
          m_slowReader(bitRate),
          m_pacer(bitRate),
          m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // The initialisers have run by now, which is why the block limit above has its own
        // fallback size for a missing ring.
        if (!ring) throw std::logic_error("hlx2Broadcaster no output buffer");
        if (!m_wake.valid()) throw std::runtime_error("hlx2Broadcaster could not create its eventfd");
        m_send.allocate(hlx2::kSendBufferBytes);
        resetPacing();
        // Registered last: if the constructor threw after this, the destructor would not run and a
        // waker to a dead object would stay registered.
        addStopWaker(this);
    }
    // Taken off the list before the members go, since a wake writes to the eventfd among them.
    ~impl() { removeStopWaker(this); }

    // Engine
    void push(step s) { m_stack.push_back(s); }
    // The steps take no arguments and return nothing; they pass on control by what they leave on
    // the stack, and data through the members.
    void resetStep();
    void connectStep();
    void sendStep();
    void readStep();
    void checkStep();
    void streamStep();
    void startRow(int row);
    void startStreaming();
    void disconnect(const std::string& reason);
    void waitAfterFailure();

    // Streaming
    void resetPacing() noexcept
    {
        m_pacer.restart(pacingClockMs());
        // Zero also tells streamStep that no audio was framed since the pace began, which keeps
        // the pace from starting before there is audio.
        m_framedBytes = 0;
    }
    // The audio bytes that may go out now; when there are none, waitMs says how long to hold off.
    std::uint64_t credit(std::int64_t& waitMs);
    // True when the check has pushed the sending of something, so that streamStep must return and
    // let it run.
    bool metadataCheck();
    bool specialFileCheck();
    void fileReplyStep();
    void buildDocuments(const trackInfo& info, std::string& songForm, std::string& frameIdForm);
    // Milliseconds until the first waiting title is due, at least 1, or -1 when there is none to
    // wait for.
    std::int64_t msUntilFrontTitle();
    void waitForRingBytes(unsigned than = 0);
    // False after a disconnect, when the stack already holds the restart and the caller must push
    // nothing more.
    bool sendOnce(const std::string& reason);

    // Waits up to ms for the socket (when >= 0) to be ready, a title or the stop flag.
    void waitFor(int socket, bool forWrite, std::int64_t ms);
    void wakeForStop() noexcept override { wake(); }
    void wake() noexcept
    {
        const std::uint64_t one = 1;
        // The eventfd does not block. A write it refuses because its counter is full changes
        // nothing, since a counter that is not zero wakes the poll anyway.
        if (::write(m_wake.get(), &one, sizeof one) < 0) {
        }
    }

    hlx2Broadcaster& m_self;
    const std::string m_endpointText;  // " (endpoint NAME)", or empty
    const std::string m_prefix;     // the number and a blank
    const std::string m_logPrefix;  // "[HLX2] " and m_prefix
    const bool m_protocol21;
    const std::string m_host;
    const int m_port;
    const int m_streamId;
    const std::string m_userId;          // never logged
    const std::string m_authentication;  // never logged
    const std::string m_encoderName;
    const int m_bitRate;
    const bool m_songForm;
    const bool m_frameIdForm;
    encoderOutputBuffer* const m_ring;  // not owned
    startGate* const m_startAt;         // not owned
    // How long the socket may refuse every byte before the connection is given up, in
    // milliseconds.
    const int m_blockLimitMs;
    vantorProtocol::slowReaderCheck m_slowReader;

    // The next step is at the back. Every step leaves at least one behind, because the loop takes
    // the back without a test.
    std::vector<step> m_stack;
    socketHandle m_socket;
    serverConnector m_connector;
    helixon::sendBuffer m_send;
    helixon::frameReader m_reader;
    // The step whose reply is awaited; checkStep picks its checks and its successor from it.
    int m_row = rowAuth;
    // Set once per request, so a reply that trickles in does not move it.
    std::int64_t m_replyDeadlineMs = 0;  // steady clock
    std::int64_t m_blockedSinceMs = -1;  // steady clock; -1 while the socket takes bytes
    // Atomic because maxPayload() may be called while the login negotiates a new value.
    std::atomic<int> m_maxPayload{static_cast<int>(helixon::kMaxPayload)};
    std::uint16_t m_audioType = helixon::AUDIO_MP3;
    std::vector<std::uint8_t> m_cipherKey;  // never logged

    framePacer m_pacer;
    std::uint64_t m_framedBytes = 0;  // audio bytes framed since the pacing restarted
    // Titles wait for the first audio of a connection: a login starts from the live audio,
    // and the title of what plays goes out with it, however late the encoder delivers.
    bool m_audioSinceLogin = false;
    // The ring was emptied at the login: its first bytes up to a frame header are dropped.
    bool m_alignPending = false;
    std::uint64_t m_sentBytes = 0;

    trackInfoQueue m_queue;
    WEX_namespace::mutex m_lastTakenLock;  // guards the one below
    trackInfo m_lastTaken;

    // This and the signal below cover different sleeps: waitFor polls the eventfd,
    // waitForRingBytes sleeps on the signal. Whoever brings work has to set both, since it cannot
    // know which one the thread is in.
    socketHandle m_wake;  // eventfd: a title arrived or the stop flag was set
    wakeSignal m_ringBytes;  // the encoder stored bytes in the ring, a title arrived, or the stop flag

    introBackupUpload m_files{kHlxTag, m_prefix};
};

namespace {

// While the thread runs, the encoder's writes wake it from an empty ring.
class ringWatch {
public:
    ringWatch(encoderOutputBuffer& ring, wakeSignal& signal) noexcept : m_ring(ring) { ring.notifyOnBytes(&signal); }
    // Detached when the thread function returns, so the ring does not keep a pointer to a signal
    // that may go away before it.
    ~ringWatch() { m_ring.notifyOnBytes(nullptr); }
    ringWatch(const ringWatch&) = delete;
    ringWatch& operator=(const ringWatch&) = delete;

private:
    encoderOutputBuffer& m_ring;
};

} // namespace

hlx2Broadcaster::hlx2Broadcaster(const std::string& serverHost, int serverPort, int streamId,
                                 const std::string& userId, const std::string& authentication,
                                 const std::string& encoderName, int bitRate, bool sendSongFormXml,
                                 bool sendFrameIdFormXml, encoderOutputBuffer* outputBuffer, bool protocol21,
                                 startGate* startAt, const std::string& endpointName)
    : m_impl(new impl(*this, serverHost, serverPort, streamId, userId, authentication, encoderName, bitRate,
                      sendSongFormXml, sendFrameIdFormXml, outputBuffer, protocol21, startAt, endpointName))
{
    setStatus("Disconnected");
}

hlx2Broadcaster::~hlx2Broadcaster() = default;

const std::string& hlx2Broadcaster::logPrefix() const { return m_impl->m_logPrefix; }
int hlx2Broadcaster::maxPayload() const { return m_impl->m_maxPayload.load(); }

// The title is queued before the wakes: a thread woken first could find the queue empty and go
// back to sleep.
void hlx2Broadcaster::putTrackInfo(const trackInfo& info)
{
    m_impl->m_queue.push(info);
    m_impl->wake();
    m_impl->m_ringBytes.notify();
}

void hlx2Broadcaster::putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime)
{
    putTrackInfo(trackInfo(title, tags, sendTime));
}

// Returns a copy made under the lock, since the streaming thread overwrites the original with each
// title it looks at.
trackInfo hlx2Broadcaster::lastTaken()
{
    stackLock guard(m_impl->m_lastTakenLock);
    return m_impl->m_lastTaken;
}

metadataSink::latencyInfo hlx2Broadcaster::latency()
{
    return latencyInfo(static_cast<int>(m_impl->m_send.pending()), g_config.hlxmetadatafudgefactor());
}

void hlx2Broadcaster::titlesToLiveAudio() { m_impl->m_queue.toLiveAudio(vantorTitle::epochNowMs()); }

// The same pending bytes as latency(), without the configured correction.
metadataSink::latencyInfo hlx2Broadcaster::bufferLatency()
{
    return latencyInfo(static_cast<int>(m_impl->m_send.pending()), 0.0);
}

void hlx2Broadcaster::relaySpecialFile(filePtr file, const uniString::utf8& name, int type)
{
    // Tested before the arguments, so form 2.0 throws even for a null file, while form 2.1 merely
    // logs a warning for one.
    if (!m_impl->m_protocol21) throw std::runtime_error("Helixon 2.0 does not support special file relays");
    if (!file || name.empty()) {
        kHlxTag.warning(m_impl->m_prefix + "relaySpecialFile() got null file handle or empty name");
        return;
    }
    m_impl->m_files.relay(std::move(file), name, type);
    m_impl->wake();
    m_impl->m_ringBytes.notify();
}

void hlx2Broadcaster::clearSpecialFiles(int type)
{
    if (!m_impl->m_protocol21) throw std::runtime_error("Helixon 2.0 does not support special file relays");
    m_impl->m_files.clear(type);
    m_impl->wake();
    m_impl->m_ringBytes.notify();
}

// Runs steps until the stop flag is set and returns 0, or 1 when an exception gets out of a step.
// Server trouble does not end up there: the steps turn it into a disconnect and a new login.
int hlx2Broadcaster::operator()()
{
    impl& d = *m_impl;
    kHlxTag.info(d.m_prefix + "Giving replay gain calculator a head start");
    // The stop flag ends the wait too, so a start-up that fails later still ends this thread.
    if (d.m_startAt) (void)d.m_startAt->wait();
    kHlxTag.info(d.m_prefix + "Running");
    const ringWatch watch(*d.m_ring, d.m_ringBytes);
    d.push(&impl::resetStep);
    try {
        while (!stopFlag()) {
            // Copied and removed before the call, because the step itself pushes onto the stack or
            // clears it.
            const impl::step s = d.m_stack.back();
            d.m_stack.pop_back();
            (d.*s)();
        }
    } catch (const std::exception& e) {
        kHlxTag.error(d.m_prefix + e.what());
        return 1;
    } catch (...) {
        kHlxTag.error(d.m_prefix + "Unknown exception");
        return 1;
    }
    return 0;
}

// --- connection and login ---

void hlx2Broadcaster::impl::resetStep()
{
    m_socket.reset();
    push(&impl::connectStep);
}

void hlx2Broadcaster::impl::waitAfterFailure()
{
    // Together the two waits make the 30 seconds that the log lines announce.
    m_self.stalledWait(25, *m_ring);
    m_self.prebufferWait(5, *m_ring);
}

void hlx2Broadcaster::impl::connectStep()
{
    // A new socket and a new lookup each time: the server may have moved.
    kHlxTag.info(m_prefix + "Creating stream socket");
    if (!isDottedAddress(m_host)) kHlxTag.info(m_prefix + "Resolving stream host");
    kHlxTag.info(m_prefix + "Connecting to stream host");
    std::string reason;
    const serverConnector::outcome r =
        m_connector.connect(m_host, m_port, hlx2::kConnectTimeLimitSeconds, m_socket, reason);
    if (r == serverConnector::connected) {
        // Done before the login so that the limit holds from the first byte. A small socket buffer
        // keeps unsent audio in the ring, where it can be measured.
        vantorProtocol::limitSendBuffer(m_socket.get(), m_bitRate);
        m_self.setStatus("Negotiating");
        // Form 2.1 first asks for the cipher key, because the authentication text is enciphered
        // with it.
        startRow(m_protocol21 ? rowCipher : rowAuth);
        return;
    }
    // Pushed before the outcome is looked at: on a stop the loop still finds a step on the stack
    // and ends by the flag, and on a failure this is the next try after the wait.
    push(&impl::connectStep);
    if (r == serverConnector::stopped) return;
    if (g_config.hlxdebug()) kHlxTag.debug(m_prefix + reason);
    kHlxTag.warning(m_prefix + (r == serverConnector::resolveFailed ? "Error resolving stream host [waiting 30s]"
                                                                     : "Error connecting to stream host [waiting 30s]"));
    m_socket.reset();
    waitAfterFailure();
}

// Prepares one request of the login and the three steps that carry it through. What the previous
// row left in the send buffer or the reader is discarded, so one exchange is under way at a time.
void hlx2Broadcaster::impl::startRow(int row)
{
    m_row = row;
    // Pushed in reverse, as the last one runs first: send, then read, then check.
    push(&impl::checkStep);
    push(&impl::readStep);
    push(&impl::sendStep);
    m_send.clear();
    m_reader.reset();
    m_replyDeadlineMs = steadyMilliseconds() + hlx2::kReplyDeadlineSeconds * 1000;
    m_blockedSinceMs = -1;
    const std::uint16_t type = kRows[row].type;
    switch (row) {
    case rowCipher:
        // Texts given as a string go out without a NUL; the rows that fill a stream send one at
        // the end of their payload.
        helixon::writeTextMessage(m_send, std::string("2.1"), type);
        break;
    case rowAuth:
        kHlxTag.info(m_prefix + (m_protocol21 ? "Sending Helixon 2.1 authentication" : "Sending Helixon2 authentication"));
        helixon::writeTextMessage(
            m_send, helixon::loginText(m_protocol21, m_streamId, m_userId, m_authentication, m_cipherKey), type);
        break;
    case rowMime: {
        kHlxTag.info(m_prefix + "Mime type");
        std::string mime;
        if (!helixon::mimeTypeFor(m_encoderName, mime)) kHlxTag.error(m_prefix + "No mime type for encoder " + m_encoderName);
        std::ostringstream text;
        text << mime;
        helixon::writeTextMessage(m_send, text, type);
        break;
    }
    case rowSetup: {
        kHlxTag.info(m_prefix + "Broadcast setup");
        std::ostringstream text;
        // The bit rate goes out twice, so 128000 gives "128000:128000".
        text << m_bitRate << ":" << m_bitRate;
        helixon::writeTextMessage(m_send, text, type);
        break;
    }
    case rowBuffer: {
        kHlxTag.info(m_prefix + "Negotiating buffer sizes");
        std::ostringstream text;
        // An integer division: a bit rate of 128000 gives "320:0".
        text << m_bitRate / 400 << ":0";
        helixon::writeTextMessage(m_send, text, type);
        break;
    }
    case rowPayload: {
        kHlxTag.info(m_prefix + "Negotiating payload sizes");
        // Back to the maximum first, so that a smaller size agreed on an earlier connection does
        // not outlive it.
        m_maxPayload = static_cast<int>(helixon::kMaxPayload);
        std::ostringstream text;
        text << helixon::kMaxPayload << ":0";
        helixon::writeTextMessage(m_send, text, type);
        break;
    }
    case rowName:
    case rowGenre:
    case rowUrl: {
        const char* word = row == rowName ? "ICY-NAME" : row == rowGenre ? "ICY-GENRE" : "ICY-URL";
        const std::string value =
            cut255(row == rowName ? g_config.streamtitle() : row == rowGenre ? g_config.genre() : g_config.streamurl());
        kHlxTag.info(m_prefix + "Configuring " + word + " [" + value + "]");
        helixon::writeTextMessage(m_send, value, type);
        break;
    }
    case rowPub: {
        const int value = g_config.public_();
        kHlxTag.info(m_prefix + "Configuring ICY-PUB [" + std::to_string(value) + "]");
        std::ostringstream text;
        text << value;
        helixon::writeTextMessage(m_send, text, type);
        break;
    }
    case rowFlush:
        m_self.setStatus("Flush metadata");
        kHlxTag.info(m_prefix + "Flush metadata");
        helixon::writeEmptyMessage(m_send, type);
        break;
    case rowStandby:
        m_self.setStatus("Standby");
        kHlxTag.info(m_prefix + "Standby");
        helixon::writeEmptyMessage(m_send, type);
        break;
    default:
        throw std::logic_error("hlx2Broadcaster unknown login step");
    }
}

// Sends what the socket takes of the pending bytes, once. True means carry on, even if nothing
// went out and the time was spent waiting; the caller's own step, already on the stack, tries
// again.
bool hlx2Broadcaster::impl::sendOnce(const std::string& reason)
{
    // Cleared so that an old error is not taken for the result of this send.
    errno = 0;
    const int n = m_send.sendPending(m_socket.get());
    const int error = errno;
    if (n > 0) {
        // Any progress ends the blocked period, so the limit applies to an unbroken refusal and
        // not to a slow reader; that one is m_slowReader's business.
        m_blockedSinceMs = -1;
        m_slowReader.sent(static_cast<std::uint64_t>(n));
        // Bytes left after a partial send mean that the socket had no room for them.
        if (m_send.pending() != 0) m_slowReader.socketFull();
        m_self.addBytesSent(static_cast<std::uint64_t>(n));
        m_sentBytes += static_cast<std::uint64_t>(n);
        if (g_config.hlxdebug()) kHlxTag.debug(m_prefix + "bytes sent=" + std::to_string(n));
        return true;
    }
    // A full socket is no failure until the server has refused every byte for as long as a
    // version-1 stream would wait.
    if (wouldBlockError(error)) {
        m_slowReader.socketFull();
        const std::int64_t now = steadyMilliseconds();
        // Remembers the first refusal alone. With a limit of 10000 ms, blocked since 5000 and now
        // at 8000, 7000 ms are left.
        if (m_blockedSinceMs < 0) m_blockedSinceMs = now;
        const std::int64_t left = m_blockedSinceMs + m_blockLimitMs - now;
        if (left > 0) {
            // A title or file arriving ends this wait early. The start of the blocked period
            // stays, so repeated short waits still add up to the limit.
            waitFor(m_socket.get(), true, left);
            return true;
        }
        kHlxTag.warning(m_prefix + "Stream host stopped reading for " + std::to_string(now - m_blockedSinceMs) + " ms");
    }
    // Reached when the limit is used up and for every other send error.
    disconnect(reason);
    return false;
}

void hlx2Broadcaster::impl::sendStep()
{
    // Everything goes out before the reply is awaited.
    if (m_send.pending() == 0) return;
    // Pushed before the send, because a failure clears the stack and must take this step with it,
    // leaving the restart alone.
    push(&impl::sendStep);
    if (!sendOnce("Socket write error.")) return;
}

// On a complete frame it pushes nothing, so the step below it on the stack, which examines the
// reply, runs next.
void hlx2Broadcaster::impl::readStep()
{
    const helixon::frameReader::result r = m_reader.readStep(m_socket.get());
    if (r == helixon::frameReader::complete) return;
    if (r == helixon::frameReader::failed) {
        disconnect(m_reader.reason());
        return;
    }
    // The deadline counts from the request, and the wait is cut to what remains of it.
    const std::int64_t left = m_replyDeadlineMs - steadyMilliseconds();
    if (left <= 0) {
        disconnect("No reply from server within " + std::to_string(hlx2::kReplyDeadlineSeconds) + " seconds");
        return;
    }
    push(&impl::readStep);
    waitFor(m_socket.get(), false, left);
}

void hlx2Broadcaster::impl::checkStep()
{
    std::vector<std::string> f;
    std::uint16_t type = 0;
    helixon::parseReply(m_reader.frame(), m_reader.count(), f, type);
    const rowInfo& row = kRows[m_row];
    if (type != row.type) {
        disconnect("Unexpected message type (" + std::to_string(type) + row.wrongType);
        return;
    }
    helixon::verdict v;
    // The rows follow the enum by default; the authentication below sets its own successor.
    int next = m_row + 1;
    try {
        switch (m_row) {
        case rowCipher: v = helixon::checkCipherReply(f, m_cipherKey); break;
        case rowAuth:
            v = helixon::checkAuthenticationReply(f);
            // Form 2.0 leaves out the MIME type step and goes straight to the setup.
            next = m_protocol21 ? rowMime : rowSetup;
            break;
        case rowMime: v = helixon::checkSetupReply(f, "Mime type", "mime type"); break;
        case rowSetup: v = helixon::checkSetupReply(f, "Broadcast setup", "broadcast setup"); break;
        case rowBuffer: v = helixon::checkBufferReply(f); break;
        case rowPayload: {
            // The check takes an int by reference, which the atomic cannot give, so the value
            // passes through a local and is stored on acceptance.
            int size = m_maxPayload;
            v = helixon::checkPayloadReply(f, size, m_logPrefix);
            if (v.accepted) m_maxPayload = size;
            break;
        }
        case rowName: v = helixon::checkIcyReply(f, "ICY-NAME"); break;
        case rowGenre: v = helixon::checkIcyReply(f, "ICY-GENRE"); break;
        case rowUrl: v = helixon::checkIcyReply(f, "ICY-URL"); break;
        case rowPub: v = helixon::checkIcyReply(f, "ICY-PUB"); break;
        case rowFlush: v = helixon::checkStateReply(f, "metadata", "Metadata"); break;
        case rowStandby: v = helixon::checkStateReply(f, "standby", "Standby"); break;
        default: throw std::logic_error("hlx2Broadcaster unknown login step");
        }
    } catch (const std::exception& e) {
        // An exception from a check costs the connection; let through, it would end the thread.
        disconnect(e.what());
        return;
    }
    if (!v.accepted) {
        disconnect(v.reason);
        return;
    }
    if (!v.info.empty()) kHlxTag.info(m_prefix + v.info);
    if (!v.warning.empty()) kHlxTag.warning(m_prefix + v.warning);
    if (m_row == rowStandby)
        startStreaming();
    else
        startRow(next);
}

// Resets what belongs to one connection before the first frame: pace, send buffer, blocked time,
// slow-reader check and the two flags for titles and alignment.
void hlx2Broadcaster::impl::startStreaming()
{
    // Pushed first, so that the disconnect for an unknown encoder can clear it again.
    push(&impl::streamStep);
    resetPacing();
    m_send.clear();
    m_blockedSinceMs = -1;
    // Holds titles back until streamStep has framed audio on this connection.
    m_audioSinceLogin = false;
    if (!helixon::audioTypeFor(lowerCase(m_encoderName), m_audioType)) {
        disconnect("Could not find helixon type code for encoder type " + m_encoderName);
        return;
    }
    m_slowReader.reset();
    // Titles keep their order: the current one goes out again only when nothing newer waits.
    m_self.startFromLiveAudio(*m_ring, m_queue.empty());
    m_pacer.resync();
    // Set after the ring was emptied: from here the first bytes to arrive may belong to the middle
    // of a frame.
    m_alignPending = true;
    kHlxTag.info(m_prefix + "Streaming");
    m_self.setStatus("OK");
}

// Ends the connection and schedules a fresh one. It empties the stack, including what the calling
// step pushed, so callers return at once and push nothing after it. The wait happens in here, on
// the broadcaster's thread.
void hlx2Broadcaster::impl::disconnect(const std::string& reason)
{
    m_self.setStatus("Disconnected - " + reason);
    kHlxTag.error(m_prefix + reason);
    m_stack.clear();
    push(&impl::resetStep);
    // Closed now, so that the server sees the end at once rather than after the wait.
    m_socket.reset();
    m_send.clear();
    kHlxTag.error(m_prefix + "Waiting 30 seconds");
    waitAfterFailure();
    // The server has lost the current title too: the next login asks for it again.
    m_files.requeue();
}

// --- streaming ---

std::uint64_t hlx2Broadcaster::impl::credit(std::int64_t& waitMs)
{
    waitMs = 0;
    // Used just when the clock jumped back and no credit can be worked out. A bit rate of 128000
    // gives 5333 bytes.
    const std::uint64_t minimum = static_cast<std::uint64_t>(m_bitRate > 0 ? m_bitRate / 24 : 0);
    const std::int64_t now = pacingClockMs();
    // A start later than now means that the clock went backwards. The pace begins anew, as the
    // elapsed time would be negative.
    if (now < m_pacer.startMs()) {
        kHlxTag.warning(m_prefix + "error: Timer skew negative!");
        resetPacing();
        return minimum;
    }
    const std::uint64_t c = m_pacer.credit(now);
    if (c == 0) waitMs = m_pacer.waitMs(now, 1000);
    if (g_config.hlxdebug()) {
        const std::int64_t elapsed = now - m_pacer.startMs();
        const std::uint64_t due = m_pacer.dueBytes(now);
        // No rate before the first millisecond.
        kHlxTag.debug(m_prefix + "delta=" + std::to_string(elapsed) + " raw_credit=" + std::to_string(due) +
                      " credit=" + std::to_string(c) + " BPS=" +
                      std::to_string(elapsed > 0 ? 1000 * due / static_cast<std::uint64_t>(elapsed) : 0));
    }
    return c;
}

std::int64_t hlx2Broadcaster::impl::msUntilFrontTitle()
{
    trackInfo front;
    bool found = false;
    // streamStep takes no title before the first audio. Counting an overdue one here would cut
    // each wait to 1 ms, and the thread would spin until the encoder delivers.
    if (!m_audioSinceLogin) return -1;
    m_queue.peekFront(front, found);
    if (!found) return -1;
    const std::int64_t left = front.sendTimeMs() - vantorTitle::epochNowMs();
    // An overdue title gives 1 rather than 0 or less, so it cannot be confused with the -1 for
    // none.
    return left < 1 ? 1 : left;
}

void hlx2Broadcaster::impl::waitForRingBytes(unsigned than)
{
    // Until the encoder delivers (more than the ring holds of than), or a title is due.
    const std::int64_t title = msUntilFrontTitle();
    // A title due in 300 ms shortens the sleep to 300; without one, or with a later one, the
    // thread looks again after a second.
    const int ms = title >= 0 && title < 1000 ? static_cast<int>(title) : 1000;
    // Taken before the fill is read, so that bytes stored between that test and the sleep are
    // noticed and not slept through.
    const std::uint64_t ticket = m_ringBytes.ticket();
    if (m_ring->fill() <= than)
        (void)m_ringBytes.sleepAfter(ticket, wakeSignal::clock::now() + std::chrono::milliseconds(ms));
}

// One turn of the streaming. With nothing pending it picks what goes next, a title first, then a
// file, then audio; with bytes pending it goes on sending them. It puts itself back first, so a
// return simply means another turn.
void hlx2Broadcaster::impl::streamStep()
{
    push(&impl::streamStep);
    std::string slow;
    // The backlog counted is the ring's fill plus what is framed but not yet sent.
    if (m_slowReader.tooSlow(steadyMilliseconds(), static_cast<std::uint64_t>(m_ring->fill()) + m_send.pending(), slow)) {
        disconnect(slow);
        return;
    }
    // New content is chosen once the last frame has left completely, so a title or file cannot
    // land inside an audio frame.
    if (m_send.pending() == 0) {
        if (m_audioSinceLogin && metadataCheck()) return;
        if (specialFileCheck()) return;
        // The ring was emptied at the login: the pace starts with the first audio.
        if (m_framedBytes == 0 && m_ring->fill() == 0) {
            // No audio to take its turn: a file waiting goes on at once.
            m_files.audioTook();
            // With a file waiting there is no sleep: the next turn offers it its place at once.
            if (!m_files.waiting()) waitForRingBytes();
            resetPacing();
            return;
        }
        if (m_alignPending) {
            unsigned seen = 0;
            if (!frameStart::dropToFrame(*m_ring, seen)) {
                m_files.audioTook();
                // Waits for more than the fill just examined, because the same bytes would give
                // the same answer.
                if (!m_files.waiting()) waitForRingBytes(seen);
                resetPacing();
                return;
            }
            m_alignPending = false;
            // Time spent looking for the header must not count as time in which audio was due, or
            // a burst would follow.
            resetPacing();
        }
        std::int64_t waitMs = 0;
        const std::uint64_t c = credit(waitMs);
        m_send.clear();
        if (c == 0) {
            // Until the pacing allows a piece, or a title is due; the pacing's
            // milliseconds run faster by the test clock's multiplier.
            const std::int64_t multiplier = std::max<std::int64_t>(1, g_timeMultiplier.load());
            // Rounded up, so the thread does not wake just before the credit is there: 10 ms at a
            // multiplier of 4 become 3 ms.
            waitMs = (waitMs + multiplier - 1) / multiplier;
            const std::int64_t title = msUntilFrontTitle();
            // There is no socket to watch, just the eventfd and the time. A title due sooner than
            // the credit shortens the wait, as titles need no credit.
            waitFor(-1, false, title >= 0 && title < waitMs ? title : waitMs);
            return;
        }
        const std::uint64_t fill = m_ring->fill();
        // The frame takes the least of four amounts: what the ring holds, the credit, one second
        // of audio and the negotiated payload. The last is at most 16377, so the cast to 16 bits
        // below loses nothing.
        std::uint64_t n = std::min<std::uint64_t>(fill, c);
        n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(m_pacer.bytesPerSecond()));
        n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(m_maxPayload.load()));
        if (n == 0) {
            // No audio to take its turn: a file waiting goes on at once.
            m_files.audioTook();
            if (m_files.waiting()) return;
            waitForRingBytes();
            return;
        }
        if (g_config.hlxdebug())
            kHlxTag.debug(m_prefix + "readavail=" + std::to_string(fill) + " writespace=" +
                          std::to_string(m_ring->freeSpace()));
        // Where the audio will start in the send buffer, noted before the frame is written: the
        // pacer is to see the audio bytes without the frame header.
        const std::uint32_t at = m_send.writePos() + helixon::kHeaderBytes;
        helixon::writeAudioFrame(m_send, *m_ring, static_cast<std::uint16_t>(n), m_audioType, m_logPrefix);
        m_framedBytes += n;
        // From the next turn on titles may go out.
        m_audioSinceLogin = true;
        m_pacer.carried(m_send.data() + at, static_cast<std::size_t>(n));
        double played = 0.0, clock = 0.0;
        // Compares the audio played so far with the clock and logs a warning when they drift
        // apart; the stream goes on.
        if (m_pacer.offPace(pacingClockMs(), played, clock))
            kHlxTag.warning(m_prefix + offPaceText(played, clock) + m_endpointText);
        m_files.audioTook();
    }
    (void)sendOnce(m_logPrefix + "socket send error.");
}

// Fills both XML forms from whatever the title came with. A ready document is kept and the other
// form converted from it; a plain title is decoded and taken whole as the name; then come the
// tags, if there is a title in them and the configuration uses them; last, the title is split by
// the configured pattern.
void hlx2Broadcaster::impl::buildDocuments(const trackInfo& info, std::string& songForm, std::string& frameIdForm)
{
    const uniString::utf8 pattern("%N");
    if (info.m_xmlSongForm) {
        songForm = info.m_xml.toStdString();
        frameIdForm = convertedOrEmpty(&metadata::oldXMLToNewXML, info.m_xml, "3901");
    } else if (info.m_xmlFrameIdForm) {
        frameIdForm = info.m_xml.toStdString();
        songForm = convertedOrEmpty(&metadata::newXMLToOldXML, info.m_xml, "3902");
    } else if (info.m_plainTitle) {
        const uniString::utf8 title = urlDecode(info.m_title.toStdString());
        songForm = metadata::filenameToOldXML(title, pattern).toStdString();
        frameIdForm = metadata::filenameToNewXML(title, pattern, uniString::utf8()).toStdString();
    } else if (!info.m_metadata.noTitle() && g_config.usemetadata()) {
        songForm = info.m_metadata.toOldXML().toStdString();
        frameIdForm = info.m_metadata.toNewXML(info.m_extensionXml).toStdString();
    } else {
        const uniString::utf8 configured(g_config.metadatapattern());
        songForm = metadata::filenameToOldXML(info.m_title, configured).toStdString();
        frameIdForm = metadata::filenameToNewXML(info.m_title, configured, info.m_extensionXml).toStdString();
    }
    // Nothing of a title may break or reorder the line a listener's player shows.
    songForm = titleText::xmlWithoutControls(songForm);
    frameIdForm = titleText::xmlWithoutControls(frameIdForm);
}

// Looks at the first waiting title and, when it is due, writes it to the send buffer in the forms
// the server gets. False means that nothing was written and the turn may go on with a file or
// audio.
bool hlx2Broadcaster::impl::metadataCheck()
{
    trackInfo info;
    bool found = false;
    // Peeked, not taken, so a title that is not due yet stays at the front.
    m_queue.peekFront(info, found);
    if (!found) return false;
    {
        stackLock guard(m_lastTakenLock);
        // Recorded before the timing is judged, so lastTaken() can also name a title that still
        // waits or was dropped as stale.
        m_lastTaken = info;
    }
    // To the millisecond, as the version-1 title sender: the title goes with its own audio.
    switch (vantorTitle::titleTimingMs(vantorTitle::epochNowMs(), info.sendTimeMs())) {
    case vantorTitle::drop:
        kHlxTag.warning(m_prefix + "dropped stale metadata");
        // One stale title goes per call; the one behind it is looked at on the next turn.
        m_queue.dropFront();
        return false;
    case vantorTitle::wait:
        // A title not yet due holds back the ones behind it too.
        return false;
    case vantorTitle::send:
        break;
    }
    // Removed before the size checks: a title that cannot be sent is gone and does not block those
    // behind it.
    m_queue.dropFront();

    std::string song, frameId;
    buildDocuments(info, song, frameId);
    const int payload = m_maxPayload.load();
    const std::size_t limit = helixon::metadataLimit(payload);
    // Just the forms being sent are measured, but one that is too large drops the title in both.
    if (m_songForm && song.size() > limit) {
        kHlxTag.warning(m_prefix + "Metadata is too large [" + loggableText(song) + "]");
        return false;
    }
    if (m_frameIdForm && frameId.size() > limit) {
        kHlxTag.warning(m_prefix + "Metadata is too large [" + loggableText(frameId) + "]");
        return false;
    }
    // Frames and piece headers are counted too, so a title passing this test cannot make the
    // writers throw for lack of room.
    const std::uint64_t total = (m_songForm ? helixon::metadataFrameBytes(song.size(), payload) : 0) +
                                (m_frameIdForm ? helixon::metadataFrameBytes(frameId.size(), payload) : 0);
    // Both documents near their limit do not fit together: this title is dropped rather than
    // the broadcaster ended.
    if (total > m_send.capacity()) {
        kHlxTag.warning(m_prefix + "Metadata does not fit the send buffer; title dropped [" + loggableText(song) + "]");
        return false;
    }
    m_send.clear();
    // An empty document, such as a failed conversion, writes no pieces and is not logged as sent.
    if (m_songForm && helixon::writeMetadataPieces(m_send, song, helixon::METADATAXML, payload))
        kHlxTag.info(m_prefix + "Sending metadata " + hex4(helixon::METADATAXML) + "[" + song + "]");
    if (m_frameIdForm && helixon::writeMetadataPieces(m_send, frameId, helixon::METADATAXMLNEW, payload))
        kHlxTag.info(m_prefix + "Sending metadata " + hex4(helixon::METADATAXMLNEW) + "[" + frameId + "]");
    m_blockedSinceMs = -1;
    // Lies above streamStep on the stack, so all pieces of the title leave before the next audio.
    push(&impl::sendStep);
    return true;
}

// Between audio frames, one frame of an intro or backup file at a time; an
// announcement waits for its reply before anything else goes out.
bool hlx2Broadcaster::impl::specialFileCheck()
{
    // Puts at most one frame into the send buffer, limited by the negotiated payload, and reports
    // which kind it was.
    const introBackupUpload::step s = m_files.check(m_send, m_maxPayload.load());
    if (s == introBackupUpload::none) return false;
    if (s == introBackupUpload::announced) {
        // Pushed before the sendStep below and so run after it: the announcement goes out, the
        // reply is read, then it is judged. Plain file data needs no reply and gets the sendStep
        // alone.
        push(&impl::fileReplyStep);
        push(&impl::readStep);
        m_reader.reset();
        m_replyDeadlineMs = steadyMilliseconds() + hlx2::kReplyDeadlineSeconds * 1000;
    }
    push(&impl::sendStep);
    m_blockedSinceMs = -1;
    return true;
}

// The reply goes to the upload and not to checkStep, which would compare it with the type of the
// last login row.
void hlx2Broadcaster::impl::fileReplyStep() { m_files.examineReply(m_reader.frame(), m_reader.count()); }

void hlx2Broadcaster::impl::waitFor(int socket, bool forWrite, std::int64_t ms)
{
    // The flag may have been set and its wake already consumed by an earlier wait, so it is tested
    // before sleeping.
    if (stopFlag()) return;
    // The eventfd comes first and is always polled; the socket's entry counts only when there is
    // one.
    pollfd p[2];
    p[0].fd = m_wake.get();
    p[0].events = POLLIN;
    p[0].revents = 0;
    p[1].fd = socket;
    p[1].events = forWrite ? POLLOUT : POLLIN;
    p[1].revents = 0;
    // Longer waits are cut to a minute and negative ones to no wait. Returning early does no harm,
    // because the callers work out their remaining time again.
    const int timeout = ms > 60000 ? 60000 : ms < 0 ? 0 : static_cast<int>(ms);
    (void)::poll(p, socket >= 0 ? 2 : 1, timeout);
    if (p[0].revents & POLLIN) {
        std::uint64_t count = 0;
        // Reading sets the eventfd's counter back to 0; left as it was, every later poll would
        // return at once.
        if (::read(m_wake.get(), &count, sizeof count) < 0) {
        }
    }
}
