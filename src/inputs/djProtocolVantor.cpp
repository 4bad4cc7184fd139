#include "inputs/djProtocolVantor.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "audio/decoderFactory.h"
#include "config/config.h"
#include "inputs/protocolStep.h"
#include "programming/djManager.h"
#include "support/logTag.h"
#include "support/steadyClock.h"
#include "support/stringUtils.h"

namespace {

inline constexpr logTag kVantorTag{"[DJPROTOCOLVANTOR]"};

const std::size_t kMaxPasswordLine = 250;
// Bytes of the password line, the carriage returns it may hold included.
const std::size_t kMaxPasswordBytes = kMaxPasswordLine + 8;
// Most bytes of a header, all its lines together.
const std::size_t kMaxHeaderBytes = 16384;
// What one step takes of a line at most.
const std::size_t kLineBlock = 1024;
const std::size_t kStreamChunk = 16384;
const std::int32_t kManagerRetryMicroseconds = 500000;
// The first line of the probe connection that libshout-style clients open
// before their version-1 login.
const char* const kServerPoke = "!POKE";

// Never destroyed: a listener thread may still log while the process ends.
limitedLog& listenerLog() {
    static limitedLog* log = new limitedLog(kVantorTag);
    return *log;
}
limitedLog& backoffLog() {
    static limitedLog* log = new limitedLog(kVantorTag);
    return *log;
}

// Takes what the socket holds of the current line, at most `most` bytes and
// never a byte past its LF: the header ends in the stream, which must stay
// in the socket. Peeks first, then takes the bytes up to the LF (or all
// that were peeked); the bytes other than CR and LF go to append. Returns
// how many bytes were taken, 0 when none are there yet; lf tells whether
// the line ended.
template <class Append>
std::size_t takeLine(int socket, std::size_t most, bool& lf, const char* socketError, const char* closedText,
                     Append&& append) {
    char block[kLineBlock];
    if (most > sizeof block) most = sizeof block;
    const ssize_t peeked = ::recv(socket, block, most, MSG_PEEK);
    if (peeked < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw std::runtime_error(socketError + std::to_string(errno));
    }
    if (peeked == 0) throw std::runtime_error(closedText);
    const char* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(peeked)));
    const std::size_t wanted = end ? static_cast<std::size_t>(end - block) + 1 : static_cast<std::size_t>(peeked);
    const ssize_t taken = ::recv(socket, block, wanted, 0);
    if (taken <= 0) {
        if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        throw std::runtime_error(taken == 0 ? std::string(closedText) : socketError + std::to_string(errno));
    }
    lf = false;
    const char* run = block;
    const char* const stop = block + taken;
    for (const char* c = block; c < stop; ++c) {
        if (*c != '\r' && *c != '\n') continue;
        if (c > run) append(run, static_cast<std::size_t>(c - run));
        run = c + 1;
        if (*c == '\n') {
            lf = true;
            break;
        }
    }
    if (!lf && stop > run) append(run, static_cast<std::size_t>(stop - run));
    return static_cast<std::size_t>(taken);
}

} // namespace

djProtocolVantor::djProtocolVantor(const std::string& peerAddress, int peerPort)
    : djProtocol(kVantorTag, listenerLog(), backoffLog()), m_peerAddress(peerAddress), m_peerPort(peerPort) {
    m_buffer.allocate(1024);
    m_states = {{EMPTY, &djProtocolVantor::stateEMPTY},         {NEEDPASS, &djProtocolVantor::stateNEEDPASS},
                {CHECKPASS, &djProtocolVantor::stateCHECKPASS}, {KILL, &djProtocolVantor::stateKILL},
                {SENDREPLY, &djProtocolVantor::stateSENDREPLY}, {GETICY, &djProtocolVantor::stateGETICY},
                {GETSTREAM, &djProtocolVantor::stateGETSTREAM}};
}

djProtocolVantor::~djProtocolVantor() {
    runFinalKill(kVantorTag, "~djProtocolVantor", [this] {
        stepResult ignored;
        stateKILL(-1, ignored);
    });
}

stepResult djProtocolVantor::operator()(int socket) {
    return runProtocolStep(*this, m_states, m_state, KILL, peerLog(), socket);
}

void djProtocolVantor::debugState(const char* name) const {
    if (g_config.djdebug()) kVantorTag.debug(std::string("State ") + name);
}

void djProtocolVantor::stateEMPTY(int, stepResult& result) {
    debugState("EMPTY");
    m_loginLine.clear();
    m_loginBytes = 0;
    m_buffer.clear();
    m_state = NEEDPASS;
    m_nextState = EMPTY;
    m_lastActivity = std::time(nullptr);
    result.setRead();
}

void djProtocolVantor::stateNEEDPASS(int socket, stepResult& result) {
    debugState("NEEDPASS");
    if (timedOut(m_lastActivity)) throw std::runtime_error("Timeout while waiting to receive password");
    if (m_loginLine.size() > kMaxPasswordLine) throw std::runtime_error("Password length has been exceeded");
    bool lf = false;
    const std::size_t n = takeLine(socket, kMaxPasswordBytes + 1 - m_loginBytes, lf, "Socket error ",
                                   "Remote socket was closed while waiting for password",
                                   [this](const char* text, std::size_t length) { m_loginLine.append(text, length); });
    if (n == 0) {
        result.setRead();
        return;
    }
    m_lastActivity = std::time(nullptr);
    // Carriage returns are dropped from the line but count toward its bytes.
    m_loginBytes += n;
    if (m_loginLine.size() > kMaxPasswordLine || m_loginBytes > kMaxPasswordBytes)
        throw std::runtime_error("Password length has been exceeded");
    if (!lf) {
        result.setRead();
        return;
    }
    if (m_loginLine == kServerPoke) {
        // libshout's first connection only asks whether a server is there:
        // no login, nothing wrong, and the real login follows.
        if (g_config.djdebug()) kVantorTag.debug("Server poke request, closed");
        m_state = KILL;
        result.setRunAgain();
        return;
    }
    const std::size_t colon = m_loginLine.find(':');
    if (colon == std::string::npos) throw peerFault("Received password is in wrong format");
    m_loginName = m_loginLine.substr(0, colon);
    m_loginPassword = m_loginLine.substr(colon + 1);
    // The line holds the password: it is not kept past the split.
    m_loginLine.assign(m_loginLine.size(), '\0');
    m_loginLine.clear();
    m_state = CHECKPASS;
    result.setWrite();
}

void djProtocolVantor::stateCHECKPASS(int, stepResult& result) {
    debugState("CHECKPASS");
    m_lastActivity = std::time(nullptr);
    // The login is finished with the header: a DJ dropped for a header
    // without end keeps its address's failures.
    const int answer = login(m_loginName, m_loginPassword, m_peerAddress, m_peerPort, m_archiveWanted, false);
    if (answer == djManager::runWait) {
        result = stepResult();
        result.delayMicroseconds = kManagerRetryMicroseconds;
        return;
    }
    m_buffer.clear();
    if (answer == djManager::runGranted) {
        kVantorTag.info("Connected (name:password login of DJ " + loggableText(m_loginName) + ")");
        m_buffer.writeStringTHROW("OK2\r\nicy-caps:11\r\n\r\n", true);
        m_nextState = GETICY;
        m_headerLines = 0;
        m_headerBytes = 0;
        m_headerStartMs = steadyMilliseconds();
    } else {
        if (!refusedQuietly()) peerLog().warning("Login denied from " + loggableText(m_loginName) + denialNote());
        m_buffer.writeStringTHROW("invalid password\r\n", true);
        m_nextState = KILL;
    }
    m_state = SENDREPLY;
    result.setWrite();
}

void djProtocolVantor::stateSENDREPLY(int socket, stepResult& result) {
    debugState("SENDREPLY");
    if (m_buffer.sendPending(socket) > 0) m_lastActivity = std::time(nullptr);
    if (m_buffer.pending() == 0) {
        m_buffer.clear();
        m_state = m_nextState;
        m_nextState = EMPTY;
        m_lastActivity = std::time(nullptr);
        result.setRunAgain();
        return;
    }
    if (timedOut(m_lastActivity)) throw std::runtime_error("Timeout error in stateSENDREPLY");
    result.setWrite();
}

void djProtocolVantor::contentType(const std::string& line, std::string& type, std::string& subtype,
                                   std::string& streamType) {
    // Source clients write the header in any case and often put a blank after
    // the colon, or leave one at the end of the line.
    const std::string lower = toLower(line);
    const std::string key = "content-type:";
    const std::size_t at = lower.find(key);
    if (at == std::string::npos) return;
    const std::string value = trim(lower.substr(at + key.size()));
    const std::string audio = "audio/";
    // Only an audio type changes the stream's: clients that send another one
    // (application/octet-stream) still send MP3.
    if (value.compare(0, audio.size(), audio) != 0) return;
    type = value;
    subtype = trim(value.substr(audio.size()));
    if (subtype == "mp3" || subtype == "mpeg")
        streamType = "mp3";
    else if (subtype == "aac" || subtype == "aacp")
        streamType = "aac";
    else
        streamType = subtype;
}

void djProtocolVantor::stateGETICY(int socket, stepResult& result) {
    debugState("GETICY");
    if (continuePermission(m_loginName, m_loginPassword, "") != djManager::continueGoOn) {
        m_state = KILL;
        result.setRunAgain();
        return;
    }
    if (timedOut(m_lastActivity)) throw std::runtime_error("Timeout waiting for icy data");
    // The header is bounded as the login is, in bytes and in time: a DJ that
    // sends header lines without end holds the air with nothing to play.
    if (steadyMilliseconds() - m_headerStartMs > microServer::loginLimitMs) {
        failedLogin(m_peerAddress);
        throw peerFault("Header from DJ " + loggableText(m_loginName) + " not complete after " +
                        std::to_string(microServer::loginLimitMs / 1000) + " s, disconnecting");
    }
    // A step takes at most a block of the header, so that the listener's
    // other connections get their turn.
    for (std::size_t stepBytes = 0; stepBytes < kLineBlock;) {
        bool lf = false;
        const std::size_t n = takeLine(socket, kLineBlock, lf, "Socket error while waiting for icy data ",
                                       "Remote socket closed while waiting for icy data",
                                       [this](const char* text, std::size_t length) {
                                           m_buffer.writeTHROW(reinterpret_cast<const std::uint8_t*>(text),
                                                               static_cast<std::uint32_t>(length), true);
                                       });
        if (n == 0) break;
        m_lastActivity = std::time(nullptr);
        stepBytes += n;
        m_headerBytes += n;
        if (m_headerBytes > kMaxHeaderBytes) {
            failedLogin(m_peerAddress);
            throw peerFault("Header from DJ " + loggableText(m_loginName) + " is longer than " +
                            std::to_string(kMaxHeaderBytes) + " bytes, disconnecting");
        }
        if (!lf) continue;
        std::string line;
        m_buffer.toString(line);
        m_buffer.clear();
        if (!line.empty()) {
            ++m_headerLines;
            contentType(line, m_contentType, m_contentSubtype, m_streamType);
            continue;
        }
        if (m_headerLines == 0) throw std::runtime_error("Empty icy data line");
        if (!decoderFactory::decodesLive(m_contentSubtype)) {
            // It would hold the air with nothing to play. The protocol has no
            // reply after the header: the connection is closed.
            peerLog().warning("No live decoder for content type " + loggableText(m_contentType) + " from DJ " +
                              loggableText(m_loginName));
            m_state = KILL;
            result.setRunAgain();
            return;
        }
        m_state = GETSTREAM;
        loginFinished(m_peerAddress);
        if (m_archiveWanted) m_archive.open(m_loginName, m_streamType);
        result.setRead();
        return;
    }
    result.setRead();
}

void djProtocolVantor::stateGETSTREAM(int socket, stepResult& result) {
    if (!m_streamAnnounced) {
        debugState("GETSTREAM");
        m_streamAnnounced = true;
    }
    if (continuePermission(m_loginName, m_loginPassword, m_contentSubtype) != djManager::continueGoOn) {
        m_state = KILL;
        m_streamAnnounced = false;
        result.setRunAgain();
        return;
    }
    if (timedOut(m_lastActivity)) throw std::runtime_error("Auto dump timeout receiving stream");
    std::uint8_t chunk[kStreamChunk];
    const ssize_t n = ::recv(socket, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        result.setRead();
        return;
    }
    if (n == 0) {
        // The DJ closed its stream: how a set normally ends.
        peerLog().info("Source dropped connection. disconnecting.");
        m_state = KILL;
        result.setRunAgain();
        return;
    }
    if (n < 0) throw std::runtime_error("Source dropped connection. disconnecting.");
    m_lastActivity = std::time(nullptr);
    if (!toDJFifo(chunk, static_cast<std::size_t>(n))) peerLog().error("Data arriving too fast. Some has been lost");
    m_archive.write(chunk, static_cast<std::size_t>(n));
    result.setRead();
}

void djProtocolVantor::stateKILL(int, stepResult& result) {
    debugState("KILL");
    m_streamAnnounced = false;
    m_lastActivity = std::time(nullptr);
    m_state = EMPTY;
    m_buffer.clear();
    m_archive.close();
    m_loginLine.clear();
    logout();
    result.setDone();
}
