#include "inputs/flashPolicyProtocol.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "config/config.h"
#include "inputs/protocolStep.h"
#include "support/fileUtils.h"
#include "support/logLimit.h"
#include "support/logTag.h"
#include "support/stringUtils.h"

namespace {

inline constexpr logTag kFlashTag{"[FLASHPOLICYSERVER]"};

const char kPolicyRequest[] = "<policy-file-request/>";
// Room the reply buffer keeps beyond the file's bytes.
const std::uint32_t kReplyExtraBytes = 100;
// A policy file is a few hundred bytes; anything far larger is not read.
const std::uint64_t kMaxPolicyFileBytes = 64u << 20;

// Lines a client causes before it has its answer: one a second for the whole
// port, as on the DJ ports. Never destroyed: a listener thread may still log
// while the process ends.
limitedLog& listenerLog() {
    static limitedLog* log = new limitedLog(kFlashTag);
    return *log;
}

} // namespace

flashPolicyProtocol::flashPolicyProtocol(const std::string& peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort) {
    m_states = {{EMPTY, &flashPolicyProtocol::stateEMPTY},
                {NEEDREQ, &flashPolicyProtocol::stateNEEDREQ},
                {KILL, &flashPolicyProtocol::stateKILL},
                {SENDREPLY, &flashPolicyProtocol::stateSENDREPLY},
                {CHECKREQ, &flashPolicyProtocol::stateCHECKREQ}};
}

flashPolicyProtocol::~flashPolicyProtocol() {
    runFinalKill(kFlashTag, "~flashPolicyProtocol", [this] {
        stepResult ignored;
        stateKILL(-1, ignored);
    });
}

stepResult flashPolicyProtocol::operator()(int socket) {
    return runProtocolStep(*this, m_states, m_state, KILL, listenerLog(), socket);
}

void flashPolicyProtocol::debugState(const char* name) const {
    if (g_config.flashpolicyserverdebug()) kFlashTag.debug(std::string("State ") + name);
}

bool flashPolicyProtocol::inactive() const noexcept {
    return std::time(nullptr) - m_lastActivity > inactivitySeconds;
}

void flashPolicyProtocol::stateEMPTY(int, stepResult& result) {
    debugState("EMPTY");
    m_request.clear();
    m_requestBytes = 0;
    m_state = NEEDREQ;
    m_nextState = EMPTY;
    m_lastActivity = std::time(nullptr);
    result.setRead();
}

void flashPolicyProtocol::stateNEEDREQ(int socket, stepResult& result) {
    debugState("NEEDREQ");
    if (m_requestBytes > maxRequest) throw std::runtime_error("Request length has been exceeded");
    if (inactive()) throw std::runtime_error("Timeout while waiting for request");
    // One block a step, no more than the limit can still take: every byte
    // before the NUL counts, printable or not, so that no client holds the
    // listener's thread or the connection by sending without end.
    unsigned char block[maxRequest + 1];
    const ssize_t n = ::recv(socket, block, maxRequest + 1 - m_requestBytes, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            result.setRead();
            return;
        }
        throw std::runtime_error("Socket error " + std::to_string(errno));
    }
    if (n == 0) throw std::runtime_error("Remote socket was closed while waiting for request");
    m_lastActivity = std::time(nullptr);
    const unsigned char* const end = block + n;
    const unsigned char* const nul = static_cast<const unsigned char*>(std::memchr(block, 0, n));
    const unsigned char* const stop = nul ? nul : end;
    m_requestBytes += static_cast<std::size_t>(stop - block);
    // Carriage returns, line feeds and other control bytes are not kept.
    for (const unsigned char* c = block; c < stop; ++c)
        if (*c >= 0x20 && *c <= 0x7E) m_request += static_cast<char>(*c);
    if (m_requestBytes > maxRequest) throw std::runtime_error("Request length has been exceeded");
    if (nul) {
        // What follows the NUL is not looked at: the reply ends the connection.
        m_state = CHECKREQ;
        result.setRunAgain();
        return;
    }
    result.setRead();
}

void flashPolicyProtocol::stateCHECKREQ(int, stepResult& result) {
    debugState("CHECKREQ");
    // Only printable ASCII was kept; escaped all the same, so that a backslash
    // in it cannot pass for one of the log's own escapes.
    if (m_request != uniString::utf8(kPolicyRequest))
        throw std::runtime_error("Unknown request " + loggableText(m_request.toStdString(), 4 * maxRequest));
    m_reply.reset();
    const uniString::utf8 path(g_config.flashpolicyfile());
    const std::int32_t size = fileSize(path);
    if (size > 0) {
        // A regular file only: a FIFO or device under that name must not hang
        // the listener's thread, which serves every client.
        openedFile opened = openRegularFile(path, kMaxPolicyFileBytes);
        if (opened.file) {
            std::unique_ptr<byteBuffer<nullLock>> reply(new byteBuffer<nullLock>);
            reply->allocate(static_cast<std::uint32_t>(size) + kReplyExtraBytes);
            std::string bytes(static_cast<std::size_t>(size), '\0');
            const std::size_t got = std::fread(&bytes[0], 1, bytes.size(), opened.file.get());
            bytes.resize(got);
            if (!bytes.empty()) {
                reply->writeStringTHROW(bytes, true);
                m_reply = std::move(reply);
            }
        }
    }
    if (!m_reply) throw std::runtime_error("Flash policy file is missing");
    m_requestComplete = true;
    m_state = SENDREPLY;
    m_nextState = KILL;
    m_lastActivity = std::time(nullptr);
    result.setWrite();
}

void flashPolicyProtocol::stateSENDREPLY(int socket, stepResult& result) {
    debugState("SENDREPLY");
    if (!m_reply) throw std::runtime_error("Flash policy file is missing");
    errno = 0;
    if (m_reply->sendPending(socket) > 0) {
        m_lastActivity = std::time(nullptr);
    } else if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The client is gone: nothing more will be taken.
        throw std::runtime_error("Socket error " + std::to_string(errno));
    }
    if (m_reply->pending() == 0) {
        m_reply->clear();
        m_state = m_nextState;
        m_nextState = EMPTY;
        result.setRunAgain();
        return;
    }
    // A client that stops reading must not keep its connection for ever.
    if (inactive()) throw std::runtime_error("Timeout while sending reply");
    result.setWrite();
}

void flashPolicyProtocol::stateKILL(int, stepResult& result) {
    debugState("KILL");
    m_state = EMPTY;
    m_request.clear();
    result.setDone();
}
