/*
 * Takes an accepted socket from its first byte to its close in small non-blocking steps. State
 * functions reset their fields on an entry message and work on time slices; the trigger they
 * return asks for another run, names sockets or a time to wait for, or reports the end. Bytes
 * collect in m_receiveBuffer while m_readPosition moves over them, and the parsed parts go into
 * m_entry, which later carries the reply text to the send step. A kept connection returns to the
 * request line with a new entry; otherwise it lingers and closes. Bad input is thrown as
 * httpRefusal, which guarded turns into a reply, while other exceptions close the connection
 * without one.
 */
#include "support/web/httpServerConnection.h"

#include "support/fileUtils.h"
#include "support/stringUtils.h"
#include "support/urlCoding.h"
#include "support/web/httpServerListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

typedef httpServer_Connection conn;

// Upper bound of one recv, held on the stack. Longer input is taken in over several time slices,
// so one fast client cannot keep the runner thread.
const std::size_t kReceiveBytes = 32768;

// Errors that mean "try again later" rather than a broken connection. EINTR is among them because
// the caller simply goes back to waiting and repeats the call in a later slice.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINTR;
}

// The trigger for a step that needs no wait, as after a change of state when the bytes to go on
// with may already be in the buffer and no socket event would announce them.
trigger moveOn() {
    trigger t;
    t.runAgain = true;
    return t;
}

// A request the server will not take, answered with its status line before
// the connection closes.
class httpRefusal : public std::runtime_error {
public:
    // The text ends up in lastError; the reply is built from the status alone, so details such as
    // a rejected header value are not sent back.
    httpRefusal(int status, const std::string& text) : std::runtime_error(text), m_status(status) {}
    int status() const noexcept { return m_status; }

private:
    int m_status;
};

// After a last reply the client still gets this long to read it and close
// its side, and this many of its bytes are read away meanwhile, so that
// closing with bytes unread does not reset the connection under the reply.
const std::int64_t kLingerMs = 2000;
// The count includes bytes of a refused request that are still arriving, so a large upload cannot
// hold the connection in the linger state.
const std::size_t kLingerBytes = 256 * 1024;

// Unsigned hexadecimal of at most 8 digits, no sign: a sign or a longer
// number would defeat the length checks that follow. Text that does not
// start with a digit reads as 0; what follows the digits is ignored.
std::uint32_t parseChunkSize(const std::string& text) {
    // An empty text passes this check, runs no loop step and gives 0, which chunkSizeWork takes as
    // the last chunk.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) throw httpRefusal(400, "Bad chunk size");
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // Eight hexadecimal digits just fill 32 bits, so the multiplication below cannot overflow.
        // Leading zeros count as digits too: "000000001" is refused although its value is 1.
        if (++digits > 8) throw httpRefusal(400, "Bad chunk size");
        // For "1A" the value goes from 0 to 1 and then to 1 * 16 + 10 = 26.
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

// The whole file with the 200 reply; the 404 reply when it is missing, empty
// or cannot be read.
std::string fileResponse(const httpServer_PathHandler& handler) {
    // Every failure in here becomes the 404 reply, so an exception from the file helpers does not
    // reach guarded, which would close the connection without a reply.
    try {
        const uniString::utf8 path(handler.data);
        if (!fileExists(path)) return httpServer_notFoundResponse();
        const std::int32_t size = fileSize(path);
        if (size <= 0) return httpServer_notFoundResponse();
        std::FILE* f = openFile(path, "rb");
        if (!f) return httpServer_notFoundResponse();
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const std::size_t got = std::fread(&bytes[0], 1, bytes.size(), f);
        std::fclose(f);
        // A file that shrank after its size was taken gives a short read. It must not be sent as a
        // complete reply, hence the 404.
        if (got != bytes.size()) return httpServer_notFoundResponse();
        return httpServer_okResponse(handler.contentType, bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return httpServer_notFoundResponse();
    }
}

} // namespace

// If either check throws, the destructor does not run, because the object was never fully
// constructed; the socket is then still open and remains the caller's to close.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener)
    : m_socket(socket), m_listener(listener), m_lastActivity(steadyMilliseconds()) {
    if (socket == socketOps::INVALID_SOCKET)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(socket, true);
}

httpServer_Connection::~httpServer_Connection() { closeSocket(); }

// Marking the socket invalid after the close makes a second call do nothing. That is needed
// because closeState closes it and the destructor calls this again, when the number may already
// belong to another descriptor.
void httpServer_Connection::closeSocket() noexcept {
    if (m_socket == socketOps::INVALID_SOCKET) return;
    socketOps::setNonblock(m_socket, false);
    socketOps::close(m_socket);
    m_socket = socketOps::INVALID_SOCKET;
}

void httpServer_Connection::moveTo(state_t s) { fsmSetState(this, s); }

// The order of the handlers matters: httpRefusal is itself a std::exception, so it has to be
// caught first to get its reply. A refusal changes to the send state and returns from there; the
// other failures, and a refusal whose reply could not be set up, fall through to failedState at
// the end.
trigger httpServer_Connection::guarded(state_t work, const message_t& m, const char* stateName) {
    try {
        return (this->*work)(m);
    } catch (const httpRefusal& e) {
        m_lastError = e.what();
        try {
            m_entry->m_responseText = httpServer_refusalResponse(e.status());
            // Set before the send state runs, since keepAlive reads it once the reply is out.
            // After a refusal the rest of the request is unparsed, so the start of a next one
            // could not be found.
            m_closeAfterReply = true;
            moveTo(&conn::sendResponseState);
            return moveOn();
        } catch (...) {
            // no reply, then
        }
    } catch (const std::exception& e) {
        m_lastError = e.what();
    } catch (...) {
        m_lastError = std::string("trigger httpServer_Connection::") + stateName +
                      "(const httpServer_Connection::message_t&) - Unknown exception";
    }
    moveTo(&conn::failedState);
    return moveOn();
}

// --- receiving ---

void httpServer_Connection::receiveIntoBuffer() {
    // Cleared here, so callers must look at the flags after this call and before the next one.
    m_peerClosed = false;
    m_hardError = 0;
    const httpServerLimits& limits = m_listener.limits();
    // head, body and the chunk framing and trailers around it
    if (m_receiveBuffer.size() > 2 * (limits.headBytes + limits.bodyBytes))
        throw httpRefusal(413, "Request too large");
    char buffer[kReceiveBytes];
    const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
    if (n > 0) {
        m_receiveBuffer.append(buffer, static_cast<std::size_t>(n));
        m_lastActivity = steadyMilliseconds();
    } else if (n == 0) {
        m_peerClosed = true;
    } else if (!wouldBlock(errno)) {
        m_hardError = errno;
    }
}

// Returns false when more bytes are needed, and the caller then waits. m_readPosition is left
// alone in each case; the caller moves it past end + 2 once it has used the line.
bool httpServer_Connection::readLine(std::size_t& end, std::size_t maxLength, int tooLongStatus) {
    // only what the request needs is taken in: bytes after it are the
    // client's next request or junk, never this one's
    if (m_receiveBuffer.find("\r\n", m_readPosition) == std::string::npos) receiveIntoBuffer();
    // Checked before the buffer is searched, so a broken connection ends even if part of a line
    // has arrived.
    if (m_hardError != 0) throw std::runtime_error(socketOps::errorString(m_hardError));
    if (m_readPosition >= m_receiveBuffer.size()) {
        if (m_peerClosed) throw std::runtime_error("Premature end of stream");
        return false;
    }
    const std::size_t found = m_receiveBuffer.find("\r\n", m_readPosition);
    if (found != std::string::npos) {
        // The length includes the CR LF. "GET / HTTP/1.1" read from position 0 has its CR at 14,
        // so it counts as 16 bytes against maxLength.
        if (found + 2 - m_readPosition > maxLength) throw httpRefusal(tooLongStatus, "Request header too large");
        end = found;
        return true;
    }
    if (m_peerClosed) throw std::runtime_error("Premature end of stream");
    // Without this check a client that never sends a line end could keep the buffer growing up to
    // the far larger limit in receiveIntoBuffer.
    if (m_receiveBuffer.size() - m_readPosition > maxLength)
        throw httpRefusal(tooLongStatus, "Request header too large");
    return false;
}

// Waits for the socket but also for the idle deadline. With idleMs 5000 and the last byte at 1000,
// wakeAt is 6000; if nothing has moved by then, the next call finds 5000 >= 5000 and throws, which
// closes the connection without a reply.
trigger httpServer_Connection::waitFor(bool writing) {
    const int idleMs = m_listener.limits().idleMs;
    if (steadyMilliseconds() - m_lastActivity >= idleMs) throw std::runtime_error("Connection idle for too long");
    trigger t;
    (writing ? t.writeSockets : t.readSockets).push_back(m_socket);
    t.wakeAt = m_lastActivity + idleMs;
    return t;
}

// The name is stored in lower case, which is why lookups here use names such as "content-length".
// A repeated header replaces the earlier value. Trailers of a chunked body come through here as
// well and land in the same map.
void httpServer_Connection::parseHeaderLine(std::size_t end) {
    // The search is not bounded by the line, so a colon found at or after end belongs to a later
    // line and counts as missing.
    const std::size_t colon = m_receiveBuffer.find(':', m_readPosition);
    if (colon == std::string::npos || colon >= end) throw httpRefusal(400, "Badly formed http request");
    const std::string name = toLower(trim(m_receiveBuffer.substr(m_readPosition, colon - m_readPosition)));
    const std::string value = trim(m_receiveBuffer.substr(colon + 1, end - colon - 1));
    // which of two lengths is meant cannot be known
    if (name == "content-length" && m_entry->hasHeader(name) && m_entry->getHeader(name) != value)
        throw httpRefusal(400, "Differing Content-Length headers");
    m_entry->m_headers[name] = value;
    m_readPosition = end + 2;
}

// --- states ---

trigger httpServer_Connection::initialState(const message_t& m) {
    // Messages other than time slices are ignored, so nothing happens until the connection is
    // first stepped.
    if (m.kind != timeSliceMessage) return trigger();
    try {
        moveTo(&conn::readRequestLineState);
    } catch (const std::exception& e) {
        m_lastError = e.what();
        moveTo(&conn::failedState);
    } catch (...) {
        m_lastError = "trigger httpServer_Connection::initialState(const httpServer_Connection::message_t&) - "
                      "Unknown exception";
        moveTo(&conn::failedState);
    }
    return moveOn();
}

// A new entry is made for each request instead of reusing the old one, which a queued handler in
// the application may still hold. Clearing the buffer loses no bytes of a next request: if any had
// followed the last one, requestCompleteState would have ruled out keeping the connection.
void httpServer_Connection::startRequest() {
    m_entry = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
    socketOps::peerAddress(m_socket, m_entry->m_peerAddress, m_entry->m_peerPort);
    m_receiveBuffer.clear();
    m_readPosition = 0;
    m_admitted = false;
}

trigger httpServer_Connection::readRequestLineState(const message_t& m) {
    // After a kept reply m_readPosition still has the old request's end when the entry message
    // arrives, so the entry part runs and sets it to 0; the following time slice then ends the
    // connection. The socket is closed by the destructor in this case.
    if (m_abortRequested && m_readPosition == 0) {
        trigger t;
        t.done = true;
        return t;
    }
    if (m.kind == entryMessage) {
        startRequest();
        m_listener.waitingForRequest(this, m_betweenRequests);
    }
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::requestLineWork, m, "readRequestLineState");
}

trigger httpServer_Connection::requestLineWork(const message_t&) {
    // Skipped once the request is admitted, so its turn is asked for until granted and then not
    // again while the line is still coming in.
    if (!m_admitted) {
        // Bytes already held mean an earlier slice got this far and was told to wait for its turn;
        // no more are read until it is granted.
        if (m_receiveBuffer.empty()) {
            receiveIntoBuffer();
            if (m_hardError != 0) throw std::runtime_error(socketOps::errorString(m_hardError));
            if (m_receiveBuffer.empty()) {
                if (m_peerClosed) throw std::runtime_error("Premature end of stream");
                return waitFor(false);
            }
        }
        if (m_betweenRequests) {
            // the next request has begun: from here on it is owed
            m_betweenRequests = false;
            // The flag is cleared just before, so the listener hears of this once per kept
            // request.
            m_listener.requestBegun(this);
        }
        // its first bytes decide when it is its address's turn; meanwhile
        // the rest stays unread
        std::int64_t retryAt = 0;
        if (!m_listener.admitRequest(m_entry->m_peerAddress, steadyMilliseconds(), retryAt)) {
            trigger t;
            // No socket is named, because more input from the client would not bring its turn
            // nearer; only the time does.
            t.wakeAt = retryAt;
            return t;
        }
        m_admitted = true;
    }
    std::size_t end = 0;
    if (!readLine(end, m_listener.limits().headBytes, 414)) return waitFor(false);
    httpServer_RequestEntry& e = *m_entry;
    const std::string& b = m_receiveBuffer;
    // "GET /a?x=1 HTTP/1.1" has space1 at 3 and space2 at 10, giving the method "GET", the URI
    // "/a?x=1" and the version "HTTP/1.1". Both spaces are compared with end, as the search could
    // otherwise run on into the header lines.
    const std::size_t space1 = b.find(' ', m_readPosition);
    if (space1 == std::string::npos || space1 >= end) throw httpRefusal(400, "Badly formed http request");
    e.m_method = b.substr(m_readPosition, space1 - m_readPosition);
    m_readPosition = space1 + 1;
    const std::size_t space2 = b.find(' ', m_readPosition);
    if (space2 == std::string::npos || space2 >= end) throw httpRefusal(400, "Badly formed http request");
    e.m_uri = b.substr(m_readPosition, space2 - m_readPosition);
    m_readPosition = space2 + 1;
    e.m_version = b.substr(m_readPosition, end - m_readPosition);
    m_readPosition = end + 2;

    if (e.m_uri.empty()) throw httpRefusal(400, "Badly formed http request. Request URI empty");
    if (e.m_uri[0] == '/') {
        e.m_path = e.m_uri;
    } else {
        // absolute form: scheme and host are dropped unchecked
        const std::size_t scheme = e.m_uri.find("://");
        if (scheme == std::string::npos)
            throw httpRefusal(400, "Badly formed http request. Absolute URI missing protocol specifier.");
        const std::size_t host = scheme + 3;
        if (host >= e.m_uri.size())
            throw httpRefusal(400, "Badly formed http request. URI has no host after protocol specifier");
        const std::size_t slash = e.m_uri.find('/', host);
        if (slash == std::string::npos) throw httpRefusal(400, "Badly formed http request. There is no path.");
        e.m_path = e.m_uri.substr(slash);
    }
    e.m_queryParams.clear();
    // "/a?x=1" leaves "/a" as the path used for the handler lookup and gives "x=1" to the query
    // parser. A bare "?" at the end is cut off and leaves the parameters empty.
    const std::size_t query = e.m_path.find('?');
    if (query != std::string::npos) {
        if (query + 1 < e.m_path.size()) parseQueryString(e.m_path.substr(query + 1), e.m_queryParams);
        e.m_path.erase(query);
    }
    moveTo(&conn::readHeaderLineState);
    return moveOn();
}

trigger httpServer_Connection::readHeaderLineState(const message_t& m) {
    if (m.kind == entryMessage) m_entry->m_headers.clear();
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::headerWork, m, "readHeaderLineState");
}

// Can be called again after a false: finished lines are already in the entry and m_readPosition
// stands at the first unfinished one.
bool httpServer_Connection::readHeaderLines(std::size_t blockStart) {
    const std::size_t headBytes = m_listener.limits().headBytes;
    std::size_t end = 0;
    // Each line may use only what the block has left, and readLine refuses anything longer, so the
    // subtraction cannot go below zero. With a limit of 1000 and 900 bytes read, the next line may
    // have 100 bytes with its CR LF.
    while (readLine(end, headBytes - (m_readPosition - blockStart), 431)) {
        if (end == m_readPosition) {
            m_readPosition += 2;
            return true;
        }
        parseHeaderLine(end);
    }
    return false;
}

trigger httpServer_Connection::headerWork(const message_t&) {
    // The block starts at 0, so the request line counts towards the head limit together with the
    // headers.
    if (!readHeaderLines(0)) return waitFor(false);
    const std::string& coding = m_entry->getHeader("transfer-encoding");
    const std::string lower = toLower(coding);
    if (!m_entry->hasHeader("transfer-encoding") || lower == "identity")
        moveTo(&conn::readBodyState);
    else if (lower == "chunked")
        moveTo(&conn::readBodyChunkedState);
    else
        throw httpRefusal(501, "Unsupported transfer encoding (" + coding + ")");
    return moveOn();
}

trigger httpServer_Connection::readBodyState(const message_t& m) {
    if (m.kind == entryMessage) {
        httpServer_RequestEntry& e = *m_entry;
        e.m_body.clear();
        e.m_contentLength = 0;
        if (e.hasHeader("content-length")) {
            // digits only: a sign, a list or anything after the number
            // would leave the body's end in doubt
            const std::string& text = e.getHeader("content-length");
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                throw httpRefusal(400, "Bad Content-Length (" + text + ")");
            // Counts digits without leading zeros: "0005" gives 4 - 3 = 1. For "000" the search
            // finds nothing and min turns that into the text's size, giving 0 digits.
            const std::size_t digits = text.size() - std::min(text.find_first_not_of('0'), text.size());
            // Up to 18 digits fit in 64 bits; a longer number is replaced by the largest value so
            // that the limit check below refuses it instead of seeing a wrapped result.
            const unsigned long long length = digits > 18 ? ~0ULL : std::strtoull(text.c_str(), nullptr, 10);
            if (length > m_listener.limits().bodyBytes) throw httpRefusal(413, "Request body too large");
            e.m_contentLength = static_cast<int>(length);
        }
    }
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::bodyWork, m, "readBodyState");
}

// A length of 0 is complete at once, without touching the socket. Completeness is tested before
// the error and close flags, so a client that sent everything and then closed its sending side
// still gets its reply.
trigger httpServer_Connection::bodyWork(const message_t&) {
    httpServer_RequestEntry& e = *m_entry;
    const std::size_t length = static_cast<std::size_t>(e.m_contentLength);
    if (m_receiveBuffer.size() - m_readPosition < length) receiveIntoBuffer();
    if (m_receiveBuffer.size() - m_readPosition >= length) {
        e.m_body = m_receiveBuffer.substr(m_readPosition, length);
        m_readPosition += length;
        moveTo(&conn::requestCompleteState);
        return moveOn();
    }
    if (m_hardError != 0) throw std::runtime_error(socketOps::errorString(m_hardError));
    if (m_peerClosed) throw std::runtime_error("Premature socket close");
    return waitFor(false);
}

trigger httpServer_Connection::readBodyChunkedState(const message_t& m) {
    // The body is cleared here, once per request, and not in the size state, which is entered
    // again for every chunk while the body is being built up.
    if (m.kind == entryMessage) m_entry->m_body.clear();
    if (m.kind != timeSliceMessage) return trigger();
    moveTo(&conn::readBodyChunkedSizeState);
    return moveOn();
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t& m) {
    if (m.kind == entryMessage) {
        m_chunkSize = 0;
        m_entry->m_contentLength = 0;
    }
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::chunkSizeWork, m, "readBodyChunkedSizeState");
}

trigger httpServer_Connection::chunkSizeWork(const message_t&) {
    std::size_t end = 0;
    if (!readLine(end, m_listener.limits().headBytes, 400)) return waitFor(false);
    const std::string line = m_receiveBuffer.substr(m_readPosition, end - m_readPosition);
    // Anything from a semicolon on is a chunk extension and is dropped: "1A;x=y" is read as "1A",
    // or 26.
    const std::uint32_t size = parseChunkSize(trim(line.substr(0, line.find(';'))));
    const std::size_t bodyBytes = m_listener.limits().bodyBytes;
    const std::size_t have = m_entry->m_body.size();
    // Written as a subtraction so that a huge chunk size cannot overflow a sum. With a limit of
    // 100 and 90 bytes held, a chunk of 10 passes and one of 11 is refused.
    if (have > bodyBytes || size > bodyBytes - have) throw httpRefusal(413, "Request body too large");
    m_readPosition = end + 2;
    m_chunkSize = size;
    m_entry->m_contentLength = static_cast<int>(size);
    if (size == 0) {
        // Must be set before the trailers are read: they get a head limit of their own, counted
        // from here and not from the start of the request.
        m_trailerStart = m_readPosition;
        moveTo(&conn::readBodyChunkedTrailersState);
    } else {
        moveTo(&conn::readBodyChunkedContentState);
    }
    return moveOn();
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t& m) {
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::chunkContentWork, m, "readBodyChunkedContentState");
}

trigger httpServer_Connection::chunkContentWork(const message_t&) {
    // The chunk and its closing CR LF are awaited together, so a chunk is appended whole or not at
    // all and a repeated slice cannot add it twice.
    const std::size_t need = static_cast<std::size_t>(m_chunkSize) + 2;
    if (m_receiveBuffer.size() - m_readPosition < need) receiveIntoBuffer();
    // a client that sent its whole request and then closed its side still
    // waits for the reply
    if (m_receiveBuffer.size() - m_readPosition < need) {
        if (m_peerClosed) throw std::runtime_error("Premature end of stream");
        if (m_hardError != 0) throw std::runtime_error(socketOps::errorString(m_hardError));
        return waitFor(false);
    }
    // the two bytes after the chunk are skipped unread
    m_entry->m_body.append(m_receiveBuffer, m_readPosition, m_chunkSize);
    m_readPosition += need;
    moveTo(&conn::readBodyChunkedSizeState);
    return moveOn();
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t& m) {
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::trailersWork, m, "readBodyChunkedTrailersState");
}

trigger httpServer_Connection::trailersWork(const message_t&) {
    if (!readHeaderLines(m_trailerStart)) return waitFor(false);
    moveTo(&conn::requestCompleteState);
    return moveOn();
}

// The entry part runs once per request, while the work may run in many slices as a queued request
// waits for its answer.
trigger httpServer_Connection::requestCompleteState(const message_t& m) {
    if (m.kind == entryMessage) {
        m_entry->m_responseText.clear();
        m_entry->m_sentCount = 0;
        // Requests are not pipelined: what came after this one is dropped,
        // and the connection ends with the reply so that the client is not
        // left waiting for an answer to it.
        if (m_readPosition < m_receiveBuffer.size()) m_closeAfterReply = true;
        m_listener.requestComplete(this);
    }
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::completeWork, m, "requestCompleteState");
}

// Called again in each slice until the state changes, so the one-time steps of a queued request
// are guarded by m_queued. The other kinds fill in the reply, or give the socket away, in a single
// pass.
trigger httpServer_Connection::completeWork(const message_t&) {
    httpServer_RequestEntry& e = *m_entry;
    m_handler = m_listener.handlers().lookup(e.m_path);
    if (m_handler.kind == notFoundKind) m_handler = m_listener.handlers().defaultHandler();
    // once queued, the application may be reading the entry
    if (!e.m_queued) e.m_tag = m_handler.tag;
    trigger t = moveOn();
    switch (m_handler.kind) {
    case queuedKind:
        t.runAgain = false;
        if (!e.m_queued) {
            // Set before the entry is handed over, because from queueRequest on another thread may
            // be using it.
            e.m_queued = true;
            m_listener.queueRequest(m_entry);
        } else {
            // A wait of 0 only asks whether the answer is there; the runner thread must not block
            // here, as it serves the other connections too. If it is not ready, the pipe is waited
            // on again.
            const int ready = waitForSingleObject(e.m_responseReady, 0);
            if (ready < 0) throw std::runtime_error("Event object abandonded");
            if (ready == 1) {
                // written just after the event was set: this read waits for it at most that long
                char wake;
                while (::read(e.m_wakePipe[0], &wake, 1) < 0 && errno == EINTR) {
                }
                moveTo(&conn::sendResponseState);
                return moveOn();
            }
        }
        t.readSockets.push_back(e.m_wakePipe[0]);
        return t;
    case callbackKind:
        // A false result leaves the state as it is, and since runAgain is set the callback is
        // called again in the next slice.
        if (m_handler.callback(m_entry)) moveTo(&conn::sendResponseState);
        return t;
    case fileKind:
        e.m_responseText = fileResponse(m_handler);
        break;
    case contentKind:
        e.m_responseText = httpServer_okResponse(m_handler.contentType, m_handler.data.data(), m_handler.data.size());
        break;
    case handoffKind: {
        // the function owns the socket from the call on, also when it throws
        const socketOps::tSOCKET s = m_socket;
        // Given up before the call, so that neither closeState nor the destructor closes a
        // descriptor the function now owns.
        m_socket = socketOps::INVALID_SOCKET;
        m_handler.handoff(m_entry, s);
        moveTo(&conn::closeState);
        return t;
    }
    default:
        e.m_responseText = httpServer_notFoundResponse();
        break;
    }
    moveTo(&conn::sendResponseState);
    return t;
}

trigger httpServer_Connection::sendResponseState(const message_t& m) {
    if (m.kind == entryMessage) m_entry->m_sentCount = 0;
    if (m.kind != timeSliceMessage) return trigger();
    return guarded(&conn::sendWork, m, "sendResponseState");
}

// One send per slice, with m_sentCount remembering how far it got, so a slow client holds up
// nobody else. Even after the last byte it waits until the socket is writable, and the next slice
// finds nothing remaining and moves on.
trigger httpServer_Connection::sendWork(const message_t&) {
    httpServer_RequestEntry& e = *m_entry;
    const std::size_t remaining = e.m_responseText.size() - e.m_sentCount;
    if (remaining != 0) {
        // MSG_NOSIGNAL: a client gone away gives EPIPE, never a signal
        const ssize_t n = ::send(m_socket, e.m_responseText.data() + e.m_sentCount, remaining, MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (wouldBlock(error)) return waitFor(true);
            throw std::runtime_error(socketOps::errorString(error));
        }
        if (static_cast<std::size_t>(n) > remaining) throw std::runtime_error("Impossible socket send() error");
        e.m_sentCount += static_cast<std::size_t>(n);
        // Only real progress puts off the idle deadline, so a client that stops reading its reply
        // is dropped in the end.
        if (n > 0) m_lastActivity = steadyMilliseconds();
        return waitFor(true);
    }
    // Must be set before the change of state, since the entry of readRequestLineState passes it to
    // the listener.
    m_betweenRequests = keepAlive();
    moveTo(m_betweenRequests ? &conn::readRequestLineState : &conn::lingerState);
    return moveOn();
}

trigger httpServer_Connection::lingerState(const message_t& m) {
    if (m.kind == entryMessage) {
        // the reply is out: the client's end of stream now follows it
        ::shutdown(m_socket, SHUT_WR);
        m_lingerUntil = steadyMilliseconds() + kLingerMs;
        m_lingerBytes = 0;
        m_listener.lingering(this);
    }
    if (m.kind != timeSliceMessage) return trigger();
    char buffer[kReceiveBytes];
    const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
    if (n > 0) m_lingerBytes += static_cast<std::size_t>(n);
    // Ends at the client's close, at a real error, past the byte or time limit, or when the server
    // is stopping. The bytes read are only counted and thrown away.
    const bool over = n == 0 || (n < 0 && !wouldBlock(errno)) || m_lingerBytes > kLingerBytes ||
                      steadyMilliseconds() >= m_lingerUntil || m_abortRequested;
    if (over) {
        moveTo(&conn::closeState);
        return moveOn();
    }
    trigger t;
    t.readSockets.push_back(m_socket);
    // Wakes the thread at the deadline even if the client stays silent, so the wait cannot outlast
    // it.
    t.wakeAt = m_lingerUntil;
    return t;
}

// An HTTP/1.0 request is kept only if it asks with "keep-alive"; other versions are kept unless
// they say "close". The whole header value is compared, in lower case, so "Close" matches and a
// list of several options does not.
bool httpServer_Connection::keepAlive() const {
    if (m_closeAfterReply) return false;
    const std::string connection = toLower(m_entry->getHeader("connection"));
    if (connection == "keep-alive") return true;
    if (m_entry->m_version == "HTTP/1.0") return false;
    return connection != "close";
}

trigger httpServer_Connection::failedState(const message_t& m) {
    if (m.kind != timeSliceMessage) return trigger();
    moveTo(&conn::closeState);
    return moveOn();
}

// The socket may already be invalid here after a handoff; closeSocket then does nothing and the
// connection still reports done.
trigger httpServer_Connection::closeState(const message_t& m) {
    trigger t;
    if (m.kind != timeSliceMessage) return t;
    closeSocket();
    t.done = true;
    return t;
}
