/*
 * Drives HTTP exchanges over one non-blocking socket as a state machine that works on the request
 * at the front of a locked queue. queueWith adds a record and signals the wake; time slices then
 * lead from connecting through sending, status line, headers and body to completion, and an
 * exception in a step leads to errorState, which retries or gives up. Each step does a little and
 * returns a trigger saying whether to run again or which socket to wait for. Received bytes stay
 * in the record's buffer while m_parsePosition moves through them, so one state continues where
 * the last one stopped.
 */
#include "support/web/httpClientConnection.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "support/stringUtils.h"

// The text spells out the limit, so it has to change together with httpClient_maxResponseBytes.
const char* const httpClient_tooLargeText = "Response larger than 16 MiB";

namespace {

// This is the size of a stack buffer in receiveIntoBuffer, so raising it costs stack on the thread
// that steps the connection.
const std::size_t kReceiveChunk = 32768;

// Exactly 16777216 bytes still pass; one more throws. Inside a step the exception ends the attempt
// through fail.
void checkSize(std::size_t bytes) {
    if (bytes > httpClient_maxResponseBytes) throw std::runtime_error(httpClient_tooLargeText);
}

// The first header, in name order, whose lower-cased name is `lowerName`.
const std::string* findHeaderNoCase(const std::map<std::string, std::string>& headers, const std::string& lowerName) {
    // The pointer returned leads into the map and is good only until that entry is erased or the
    // map cleared.
    for (const auto& h : headers)
        if (toLowerCopy(h.first) == lowerName) return &h.second;
    return nullptr;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

// Decimal digits alone; false for anything else (a negative or absent length).
bool parseLength(const std::string& text, std::size_t& length) {
    const std::string t = trim(text);
    // Eighteen digits fit in 64 bits, so the sum below cannot overflow there. " 1024 " gives 1024,
    // while "-5", "12a" and an empty text return false and leave length untouched.
    if (t.empty() || t.size() > 18) return false;
    std::size_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    length = v;
    return true;
}

} // namespace

// --- wake ---

httpClient_Wake::httpClient_Wake() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Throwing here means the destructor does not run, so it has no invalid descriptor to close.
    if (m_fd < 0) throw std::runtime_error("httpClient_Wake could not create its eventfd");
}

httpClient_Wake::~httpClient_Wake() { ::close(m_fd); }

void httpClient_Wake::signal() noexcept {
    const std::uint64_t one = 1;
    // a full counter wakes the reader just the same
    (void)!::write(m_fd, &one, sizeof one);
}

// One read returns the whole counter and sets it to zero, so several signals before a drain end up
// as a single wake. The descriptor is non-blocking, so a drain with nothing signalled returns at
// once.
void httpClient_Wake::drain() noexcept {
    std::uint64_t count;
    (void)!::read(m_fd, &count, sizeof count);
}

// --- queue ---

void httpClient_Connection::httpClient_RequestQueue::push(const statePtr& s) {
    WEX_namespace::stackLock guard(m_lock);
    m_queue.push_back(s);
}

bool httpClient_Connection::httpClient_RequestQueue::isEmpty() {
    WEX_namespace::stackLock guard(m_lock);
    return m_queue.empty();
}

httpClient_Connection::statePtr httpClient_Connection::httpClient_RequestQueue::front() {
    WEX_namespace::stackLock guard(m_lock);
    return m_queue.empty() ? statePtr() : m_queue.front();
}

// Tests and fetches under one lock, which separate calls to isEmpty and front would not do. The
// record stays queued while it is worked on; popFront takes it off at completion or after the last
// failed attempt.
bool httpClient_Connection::httpClient_RequestQueue::tryFront(statePtr& out) {
    WEX_namespace::stackLock guard(m_lock);
    if (m_queue.empty()) return false;
    out = m_queue.front();
    return true;
}

void httpClient_Connection::httpClient_RequestQueue::popFront() {
    WEX_namespace::stackLock guard(m_lock);
    if (!m_queue.empty()) m_queue.pop_front();
}

// --- connection life ---

httpClient_Connection::httpClient_Connection(const httpClient_Address& address) : m_address(address) {
    createSocket();
    setNonblock(true);
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

void httpClient_Connection::setNonblock(bool on) {
    if (m_socket == socketOps::INVALID_SOCKET)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

void httpClient_Connection::createSocket() {
    // Overwriting a live descriptor would leak it, so callers close first, as resetSocket does.
    // When creation throws, m_socket stays INVALID_SOCKET and establish tries again.
    if (m_socket != socketOps::INVALID_SOCKET)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_socket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::closeSocket() noexcept {
    if (m_socket != socketOps::INVALID_SOCKET) {
        // setNonblock can throw, and this function is noexcept and also runs in the destructor, so
        // the exception is dropped and the close goes ahead.
        try {
            setNonblock(false);
        } catch (...) {
        }
        socketOps::close(m_socket);
    }
    // Clearing both fields makes a second call harmless and sends the next request through a new
    // connect.
    m_connected = false;
    m_socket = socketOps::INVALID_SOCKET;
}

void httpClient_Connection::resetSocket() {
    closeSocket();
    createSocket();
    setNonblock(true);
}

void httpClient_Connection::setWake(std::shared_ptr<httpClient_Wake> wake) {
    // queueWith copies m_wake under the same lock, so the wake can be replaced while another
    // thread is queueing.
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_wake = std::move(wake);
}

bool httpClient_Connection::idle() {
    const auto self = static_cast<fsm<httpClient_Connection, trigger>*>(this);
    // Both tests are needed: errorState takes its record off the queue before it leaves that
    // state, so an empty queue alone does not mean that the work is finished.
    return self->state() == &httpClient_Connection::waitForRequestState && m_requests.isEmpty();
}

// --- queueing ---

namespace {

// These texts serve as prefixes for the exceptions of queueChecked, so that a mismatch names the
// overload that was called.
const char* const kSignatureFull =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char* const kSignatureNoPredicate =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char* const kSignatureDeliver =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

bool alwaysCarryOn(refPtr<httpClient_Request>, void*) { return true; }

// The built-in callbacks of the blocking calls: the user data is the request.
void deliverCompletion(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> response, void* user) {
    // The kind lets the reader of the request's response queue tell the final record from status
    // and failure notes, which arrive through the same queue.
    response->m_kind = httpClient_RequestResponseEntry::completeKind;
    static_cast<httpClient_Request*>(user)->pushResponse(response);
}

void deliverNote(int kind, const std::string& text, void* user) {
    refPtr<httpClient_RequestResponseEntry> note(new httpClient_RequestResponseEntry);
    note->m_kind = kind;
    note->m_text = text;
    static_cast<httpClient_Request*>(user)->pushResponse(note);
}

void deliverStatus(refPtr<httpClient_Request>, const std::string& text, void* user) {
    deliverNote(httpClient_RequestResponseEntry::statusKind, text, user);
}

void deliverFailure(refPtr<httpClient_Request>, const std::string& text, void* user) {
    deliverNote(httpClient_RequestResponseEntry::failureKind, text, user);
}

} // namespace

// Checks the request against the address, then queues it and wakes the runner.
static refPtr<httpClient_Request> queueChecked(const char* signature, const httpClient_Address& address,
                                               httpClient_Connection::httpClient_RequestQueue& queue,
                                               const httpClient_Connection::statePtr& record) {
    const refPtr<httpClient_Request>& request = record->m_request;
    // Host and port must equal the connection's own, since the socket goes to m_address whatever
    // the request says. The host is compared as text, so a name and its dotted address do not
    // match. Both checks come before the push, so a refused request leaves the queue as it was.
    if (request->host() != address.m_host)
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    if (request->port() != address.m_port)
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");
    queue.push(record);
    return request;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_CompletionCallback completion,
                                                               httpClient_FailureCallback failure,
                                                               httpClient_StatusCallback status,
                                                               httpClient_ContinuePredicate carryOn, void* userData) {
    return queueWith(kSignatureFull, request, completion, failure, status, carryOn, userData);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_CompletionCallback completion,
                                                               httpClient_FailureCallback failure,
                                                               httpClient_StatusCallback status, void* userData) {
    return queueWith(kSignatureNoPredicate, request, completion, failure, status, alwaysCarryOn, userData);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    // The user data is a plain pointer to the request itself. It stays valid for the callbacks
    // because the record holds a counted reference to the same request.
    return queueWith(kSignatureDeliver, request, deliverCompletion, deliverFailure, deliverStatus, alwaysCarryOn,
                     request.get());
}

refPtr<httpClient_Request> httpClient_Connection::queueWith(const char* signature, refPtr<httpClient_Request> request,
                                                            httpClient_CompletionCallback completion,
                                                            httpClient_FailureCallback failure,
                                                            httpClient_StatusCallback status,
                                                            httpClient_ContinuePredicate carryOn, void* userData) {
    // The record is filled in completely before it is queued, because the thread that steps the
    // connection may pick it up at once.
    statePtr record(new httpClient_RequestState);
    record->m_completionCallback = completion;
    record->m_failureCallback = failure;
    record->m_statusCallback = status;
    record->m_continuePredicate = carryOn;
    record->m_userData = userData;
    record->m_response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    record->m_request = request;
    // The attempt and time limits are copied here; later changes to these two fields of the
    // request have no effect on this record.
    record->m_maxAttempts = request->m_maxAttempts;
    record->m_timeoutMs = request->m_timeoutMs;
    // The push comes before the signal, so whoever wakes finds the record. A throw from the checks
    // skips the signal as well.
    queueChecked(signature, m_address, m_requests, record);
    std::shared_ptr<httpClient_Wake> wake;
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        // The copy keeps the wake alive even if setWake replaces it meanwhile, and lets the signal
        // happen outside the lock.
        wake = m_wake;
    }
    if (wake) wake->signal();
    return request;
}

// --- the frame of the states ---

void httpClient_Connection::go(state_t s) { fsmSetState(this, s); }

void httpClient_Connection::fail(const std::string& text) {
    // The text must be stored before the state changes, because errorState passes it to the
    // callbacks when it is entered.
    m_lastError = text;
    go(&httpClient_Connection::errorState);
}

void httpClient_Connection::reportStatus(const std::string& text) {
    statePtr r;
    // The queue's lock is released once tryFront returns, so a status callback can queue another
    // request here without blocking on it.
    if (m_requests.tryFront(r) && r->m_statusCallback) r->m_statusCallback(r->m_request, text, r->m_userData);
}

// Runs one step for the front request and turns its exceptions into a move to errorState. With
// waits true the trigger asks to wait for the sockets the step lists; with false it asks to run
// again unless the step says otherwise. The name appears only in the text for an exception of
// unknown type.
trigger httpClient_Connection::work(const char* name, step_t step, bool waits) {
    trigger t;
    t.runAgain = !waits;
    const auto self = static_cast<fsm<httpClient_Connection, trigger>*>(this);
    const auto before = self->state();
    statePtr r;
    if (!m_requests.tryFront(r)) {
        go(&httpClient_Connection::waitForRequestState);
    } else {
        try {
            // The predicate is asked before every step, so an abort takes effect at the next time
            // slice. It is handled like other failures and counts as an attempt.
            if (r->m_continuePredicate && !r->m_continuePredicate(r->m_request, r->m_userData))
                throw std::runtime_error("User abort");
            (this->*step)(*r, t);
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail(std::string("trigger httpClient_Connection::") + name +
                 "(const httpClient_Connection::message_t&) - Unknown exception");
        }
    }
    // A new state has to run at once: its data may already be in the buffer, and waiting for the
    // socket could then stall. The fresh trigger also drops sockets listed by the step, which
    // readBody may have closed since.
    if (self->state() != before) {
        trigger again;
        again.runAgain = true;
        return again;
    }
    return t;
}

void httpClient_Connection::receiveIntoBuffer(httpClient_RequestState& r) {
    char buffer[kReceiveChunk];
    const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
    // Each call makes a single receive of at most 32768 bytes. A close or an error is only noted
    // here, so that the calling step can first use what is already buffered; would-block and EINTR
    // leave everything unchanged.
    if (n > 0) {
        r.m_receiveBuffer.append(buffer, static_cast<std::size_t>(n));
        // Parsed bytes are not removed from the buffer, so its size counts the status line,
        // headers, body and chunk framing together.
        checkSize(r.m_receiveBuffer.size());
    } else if (n == 0) {
        m_closed = true;
    } else if (!wouldBlock(errno) && errno != EINTR) {
        m_receiveError = true;
        // errno is saved at once because later calls may overwrite it before the message is made.
        m_receiveErrno = errno;
    }
}

bool httpClient_Connection::nextLine(httpClient_RequestState& r, std::string& line) {
    // With "HTTP/1.1 200 OK\r\nA: b" and position 0, the line end is found at 15 and the position
    // moves to 17. The next call finds no line end in "A: b": it returns false while the stream is
    // open and throws once it has closed.
    const std::size_t end = r.m_receiveBuffer.find("\r\n", r.m_parsePosition);
    if (end == std::string::npos) {
        if (m_closed) throw std::runtime_error("Premature end of stream");
        return false;
    }
    line = r.m_receiveBuffer.substr(r.m_parsePosition, end - r.m_parsePosition);
    r.m_parsePosition = end + 2;
    return true;
}

// Returns true once the empty line has been consumed, which leaves m_parsePosition on the first
// byte after the header block. False means that more bytes are needed; headers stored so far are
// kept, and the next call goes on with the next line.
bool httpClient_Connection::readLines(httpClient_RequestState& r) {
    std::string line;
    while (r.m_parsePosition < r.m_receiveBuffer.size()) {
        if (!nextLine(r, line)) return false;
        if (line.empty()) return true;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("Badly formed server response");
        // A repeated name replaces the earlier value. The split is at the first colon, so "Host:
        // a:80" keeps "a:80" as its value.
        r.m_response->m_headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return false;
}

// --- states ---

trigger httpClient_Connection::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == timeSliceMessage) go(&httpClient_Connection::waitForRequestState);
    return t;
}

trigger httpClient_Connection::waitForRequestState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == timeSliceMessage && !m_requests.isEmpty()) go(&httpClient_Connection::establishConnectionState);
    return t;
}

trigger httpClient_Connection::establishConnectionState(const message_t& m) {
    if (m.kind == entryMessage) {
        try {
            statePtr r;
            // This start time covers the connect alone. sendRequestState sets it again, so a limit
            // of 30000 ms allows that long for connecting and that long again for the exchange.
            if (m_requests.tryFront(r)) r->m_startMs = msNow();
        } catch (...) {
        }
        return trigger();
    }
    if (m.kind != timeSliceMessage) return trigger();
    return work("establishConnectionState", &httpClient_Connection::establish, false);
}

void httpClient_Connection::establish(httpClient_RequestState&, trigger&) {
    // The connection left open by an earlier response is reused, without a "Connecting" status.
    if (m_connected) {
        go(&httpClient_Connection::sendRequestState);
        return;
    }
    reportStatus("Connecting");
    // a socket that could not be made again after the last failure
    if (m_socket == socketOps::INVALID_SOCKET) resetSocket();
    // A non-blocking connect may succeed at once or go on in the background; in the second case
    // waitConnect asks for the outcome.
    if (socketOps::connect(m_socket, m_address.m_dottedAddress, m_address.m_port) == 0) {
        m_connected = true;
        go(&httpClient_Connection::sendRequestState);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        go(&httpClient_Connection::waitingForConnectionState);
    } else {
        throw std::runtime_error(socketOps::errorString(errno));
    }
}

trigger httpClient_Connection::waitingForConnectionState(const message_t& m) {
    if (m.kind != timeSliceMessage) return trigger();
    return work("waitingForConnectionState", &httpClient_Connection::waitConnect, false);
}

void httpClient_Connection::waitConnect(httpClient_RequestState& r, trigger& t) {
    if (timedOut(r.m_startMs, r.m_timeoutMs)) throw std::runtime_error("Connect timeout");
    std::string errorText;
    switch (socketOps::connectResult(m_socket, errorText)) {
    case 0:
        throw std::runtime_error(errorText);
    case 2:
        m_connected = true;
        go(&httpClient_Connection::sendRequestState);
        break;
    default:
        // A socket becomes writable when its connect finishes, so this waits for that. The state
        // otherwise runs again at once, which is why runAgain has to be cleared by hand.
        t.runAgain = false;
        t.writeSockets.push_back(m_socket);
        break;
    }
}

trigger httpClient_Connection::sendRequestState(const message_t& m) {
    if (m.kind == entryMessage) {
        try {
            statePtr r;
            if (m_requests.tryFront(r)) {
                r->m_startMs = msNow();
                // The text is rebuilt and the sent count reset on each entry, so a retry sends the
                // whole request from its first byte.
                r->m_requestText = buildRequestText(*r->m_request);
                r->m_bytesSent = 0;
            }
            // These flags belong to the connection and not to the record, so those of the previous
            // exchange must be cleared before anything is read.
            m_closed = false;
            m_receiveError = false;
            reportStatus("Sending request");
        } catch (...) {
        }
        return trigger();
    }
    if (m.kind != timeSliceMessage) return trigger();
    return work("sendRequestState", &httpClient_Connection::sendSome, true);
}

void httpClient_Connection::sendSome(httpClient_RequestState& r, trigger& t) {
    if (timedOut(r.m_startMs, r.m_timeoutMs)) throw std::runtime_error("Timeout");
    // Tested before sending, so the step after the last byte moves on. With 100 bytes of which the
    // first send takes 60, the second offers 40 and the third step changes state.
    if (r.m_bytesSent == r.m_requestText.size()) {
        go(&httpClient_Connection::readStatusLineState);
        return;
    }
    const std::size_t offered = r.m_requestText.size() - r.m_bytesSent;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(m_socket, r.m_requestText.data() + r.m_bytesSent, offered, MSG_NOSIGNAL);
    if (n < 0) {
        if (!wouldBlock(errno)) throw std::runtime_error(socketOps::errorString(errno));
    } else if (static_cast<std::size_t>(n) > offered) {
        throw std::runtime_error("Impossible socket send() error");
    } else {
        r.m_bytesSent += static_cast<std::size_t>(n);
    }
    t.writeSockets.push_back(m_socket);
}

// The messages of a reading state other than its time slices: on entry its
// own preparation, then the status text. False for a time slice.
bool httpClient_Connection::enterReading(const message_t& m, void (*prepare)(httpClient_RequestState&),
                                         const char* status) {
    if (m.kind == timeSliceMessage) return false;
    if (m.kind != entryMessage) return true;
    try {
        statePtr r;
        // The preparation comes before the status callback, so an exception from the callback is
        // swallowed with the record already prepared.
        if (m_requests.tryFront(r)) prepare(*r);
        reportStatus(status);
    } catch (...) {
    }
    return true;
}

trigger httpClient_Connection::readStatusLineState(const message_t& m) {
    // A retry uses the same record, so the bytes of the failed attempt have to go before parsing
    // starts at 0. The later reading states keep the buffer, since it may already hold their data.
    if (enterReading(m, [](httpClient_RequestState& r) { r.m_receiveBuffer.clear(), r.m_parsePosition = 0; },
                     "Reading response status"))
        return trigger();
    return work("readStatusLineState", &httpClient_Connection::readStatus, true);
}

// Every reading step: the time limit, one receive, and the socket to wait on.
void httpClient_Connection::readStep(httpClient_RequestState& r, trigger& t) {
    // The start time dates from the entry to sendRequestState, so sending and all the reading
    // share one limit, however steadily the bytes arrive.
    if (timedOut(r.m_startMs, r.m_timeoutMs)) throw std::runtime_error("Timeout");
    receiveIntoBuffer(r);
    t.readSockets.push_back(m_socket);
}

void httpClient_Connection::failOnLineEnd(httpClient_RequestState& r) {
    // A receive error fails at once, even with unread bytes in the buffer. A close fails here only
    // when everything has been parsed, so lines that came before it are still used.
    if (m_receiveError) throw std::runtime_error(socketOps::errorString(m_receiveErrno));
    if (r.m_parsePosition >= r.m_receiveBuffer.size() && m_closed)
        throw std::runtime_error("Premature end of stream");
}

void httpClient_Connection::readStatus(httpClient_RequestState& r, trigger& t) {
    readStep(r, t);
    failOnLineEnd(r);
    std::string line;
    if (!nextLine(r, line)) return;
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, which gives the version "HTTP/1.1", the
    // code 200 from three characters at 9, and the text "OK". Both spaces are required, but the
    // text after the second may be empty or hold more spaces.
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) throw std::runtime_error("Badly formed server response");
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) throw std::runtime_error("Badly formed server response");
    r.m_response->m_version = line.substr(0, first);
    r.m_response->m_statusCode = std::atoi(line.substr(first + 1, second - first - 1).c_str());
    r.m_response->m_text = line.substr(second + 1);
    go(&httpClient_Connection::readHeaderLineState);
}

trigger httpClient_Connection::readHeaderLineState(const message_t& m) {
    if (enterReading(m, [](httpClient_RequestState& r) { r.m_response->m_headers.clear(); },
                     "Reading response headers"))
        return trigger();
    return work("readHeaderLineState", &httpClient_Connection::readHeaders, true);
}

void httpClient_Connection::readHeaders(httpClient_RequestState& r, trigger& t) {
    readStep(r, t);
    failOnLineEnd(r);
    if (!readLines(r)) return;
    const std::string* coding = findHeaderNoCase(r.m_response->m_headers, "transfer-encoding");
    // The coding decides how the body's end is found: by length or close without one, by chunk
    // sizes with "chunked". A list such as "gzip, chunked" matches neither and fails.
    if (!coding || toLowerCopy(*coding) == "identity")
        go(&httpClient_Connection::readBodyState);
    else if (toLowerCopy(*coding) == "chunked")
        go(&httpClient_Connection::readBodyChunkedState);
    else
        throw std::runtime_error("Unsupported transfer encoding (" + *coding + ")");
}

trigger httpClient_Connection::readBodyState(const message_t& m) {
    if (enterReading(m,
                     [](httpClient_RequestState& r) {
                         r.m_response->m_body.clear();
                         const std::string* length = findHeaderNoCase(r.m_response->m_headers, "content-length");
                         // no decimal count counts as none: the body then runs to the close
                         r.m_haveLength = length && parseLength(*length, r.m_length);
                     },
                     "Reading response body (identity encoding)"))
        return trigger();
    return work("readBodyState", &httpClient_Connection::readBody, true);
}

void httpClient_Connection::readBody(httpClient_RequestState& r, trigger& t) {
    // an announced length past the limit fails before its bytes are held
    if (r.m_haveLength) checkSize(r.m_parsePosition + r.m_length);
    readStep(r, t);
    const std::size_t available = r.m_receiveBuffer.size() - r.m_parsePosition;
    // Tested before the close and error flags, so a body that is complete succeeds even when the
    // peer closed right after sending it.
    if (r.m_haveLength && available >= r.m_length) {
        r.m_response->m_body = r.m_receiveBuffer.substr(r.m_parsePosition);
        // the peer has gone: the next request must connect again
        if (m_closed) resetSocket();
        go(&httpClient_Connection::responseCompleteState);
    } else if (r.m_haveLength && m_receiveError) {
        throw std::runtime_error(socketOps::errorString(m_receiveErrno));
    } else if (r.m_haveLength && m_closed) {
        // fewer bytes than announced: a cut, not a response
        throw std::runtime_error("Premature end of stream");
    } else if (m_receiveError || m_closed) {
        // Without a length the end of the stream also ends the body. That socket has nothing more
        // to give, so it is replaced before the response is reported.
        r.m_response->m_body = r.m_receiveBuffer.substr(r.m_parsePosition);
        resetSocket();
        go(&httpClient_Connection::responseCompleteState);
    }
}

trigger httpClient_Connection::readBodyChunkedState(const message_t& m) {
    if (enterReading(m, [](httpClient_RequestState& r) { r.m_response->m_body.clear(), r.m_haveLength = false; },
                     "Reading response body (chunked encoding)"))
        return trigger();
    return work("readBodyChunkedState", &httpClient_Connection::readChunked, true);
}

// Alternates between a size line and a chunk's data, with m_haveLength telling which comes next;
// both it and the position survive between steps. For "5;x\r\nhello\r\n0\r\n\r\n" the size 5 is
// read and the position goes to 5, "hello" is appended and it goes to 12, then the size 0 moves it
// to 15 and leaves the final line end to the trailers.
void httpClient_Connection::readChunked(httpClient_RequestState& r, trigger& t) {
    readStep(r, t);
    const bool ended = m_closed || m_receiveError;
    std::string& buffer = r.m_receiveBuffer;
    // A complete chunked body leaves this state at its zero size, so a stream that ends here with
    // nothing left to parse was cut short.
    if (r.m_parsePosition >= buffer.size() && ended) throw std::runtime_error("Premature end of stream");
    while (r.m_parsePosition < buffer.size()) {
        if (r.m_haveLength) {
            // The chunk is taken only when its data and the two bytes after it are all present;
            // until then the position stays and the next step tests again.
            if (buffer.size() - r.m_parsePosition < r.m_length + 2) {
                if (ended) throw std::runtime_error("Premature end of stream");
                return;
            }
            r.m_response->m_body.append(buffer, r.m_parsePosition, r.m_length);
            // the two bytes after the data are skipped whatever they are
            r.m_parsePosition += r.m_length + 2;
            r.m_haveLength = false;
            continue;
        }
        const std::size_t end = buffer.find("\r\n", r.m_parsePosition);
        if (end == std::string::npos) {
            if (ended) throw std::runtime_error("Premature end of stream");
            return;
        }
        std::size_t sizeEnd = buffer.find(';', r.m_parsePosition);
        // A ';' counts only within this size line; one found later belongs to the chunk's data or
        // to a later line.
        if (sizeEnd == std::string::npos || sizeEnd > end) sizeEnd = end;
        const std::string sizeText = trim(buffer.substr(r.m_parsePosition, sizeEnd - r.m_parsePosition));
        // Sizes are hexadecimal, so "1A" means 26 bytes. A number too large for long comes back as
        // LONG_MAX, which checkSize then refuses, so adding 2 to the length cannot overflow.
        const long size = std::strtol(sizeText.c_str(), nullptr, 16);
        // a negative size would wrap into a length past any buffer
        if (size < 0) throw std::runtime_error("Badly formed server response");
        checkSize(static_cast<unsigned long>(size));
        r.m_length = static_cast<std::size_t>(size);
        r.m_haveLength = true;
        r.m_parsePosition = end + 2;
        if (r.m_length == 0) {
            go(&httpClient_Connection::entityTrailersState);
            return;
        }
    }
}

trigger httpClient_Connection::entityTrailersState(const message_t& m) {
    // Nothing is prepared on entry: trailers are added to the headers already stored, and parsing
    // goes on right after the zero size line.
    if (m.kind != timeSliceMessage) return trigger();
    return work("entityTrailersState", &httpClient_Connection::readTrailers, true);
}

void httpClient_Connection::readTrailers(httpClient_RequestState& r, trigger& t) {
    readStep(r, t);
    failOnLineEnd(r);
    // Without trailers the first line is already the empty one, and the response is complete.
    if (readLines(r)) go(&httpClient_Connection::responseCompleteState);
}

trigger httpClient_Connection::responseCompleteState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind != timeSliceMessage) return t;
    statePtr r;
    if (m_requests.tryFront(r)) {
        // The request is still at the front of the queue during the callback and is taken off
        // afterwards, so the connection does not count as idle until then.
        if (r->m_completionCallback) r->m_completionCallback(r->m_request, r->m_response, r->m_userData);
        const auto c = r->m_response->m_headers.find("Connection");
        if (c != r->m_response->m_headers.end() && c->second == "close") {
            try {
                // The server closes its end after this response, so a request sent on the old
                // socket would fail. The reset clears m_connected and makes the next one connect
                // anew.
                resetSocket();
            } catch (...) {
                // left closed: the next request makes a socket before it connects
            }
        }
        m_requests.popFront();
    }
    go(&httpClient_Connection::waitForRequestState);
    return t;
}

trigger httpClient_Connection::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.kind == timeSliceMessage) {
        // The failure itself was handled on entry. If the record is still queued,
        // waitForRequestState finds it and the next attempt starts from the connect.
        go(&httpClient_Connection::waitForRequestState);
        return t;
    }
    if (m.kind != entryMessage) return t;
    try {
        // Done after every failure, since late bytes of the broken exchange could otherwise be
        // read as the start of the next response.
        resetSocket();
    } catch (...) {
        // left closed: the next attempt makes a socket before it connects
    }
    statePtr r;
    if (!m_requests.tryFront(r)) return t;
    ++r->m_attempts;
    // Counting from 0 with a limit of 3, the first two failures are reported as a status and leave
    // the record at the front; the third removes it and calls the failure callback. With a limit
    // of 1 the first failure is final.
    if (r->m_attempts < r->m_maxAttempts) {
        if (r->m_statusCallback) r->m_statusCallback(r->m_request, m_lastError, r->m_userData);
    } else {
        // Taken off before the callback, so a request queued from inside it does not stand behind
        // the failed one. The local r keeps the record usable.
        m_requests.popFront();
        if (r->m_failureCallback) r->m_failureCallback(r->m_request, m_lastError, r->m_userData);
    }
    return t;
}
