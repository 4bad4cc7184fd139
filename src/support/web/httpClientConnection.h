#pragma once
// One persistent client connection: a state machine that the runner steps,
// working through its own queue of requests one at a time (connect without
// blocking, send, read the status line, headers and an identity or chunked
// body with trailers, hand over the response). A failed attempt is tried
// again while the request's attempts last.

#include "support/socketOps.h"
#include "support/sync.h"
#include "support/web/httpClient.h"
#include "support/web/timeSlicer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// What ends the runner's wait: signalled when a request is queued.
class httpClient_Wake {
public:
    httpClient_Wake(); // throws "httpClient_Wake could not create its eventfd"
    ~httpClient_Wake();
    httpClient_Wake(const httpClient_Wake&) = delete;
    httpClient_Wake& operator=(const httpClient_Wake&) = delete;
    void signal() noexcept;
    void drain() noexcept;
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

class httpClient_Connection {
public:
    typedef fsmMessage message_t;

    struct httpClient_RequestState : public refCountBaseMT {
        int m_timeoutMs = 0;
        std::uint32_t m_startMs = 0;
        int m_attempts = 0;
        int m_maxAttempts = 1;
        std::string m_requestText;
        std::size_t m_bytesSent = 0;
        std::string m_receiveBuffer;
        std::size_t m_parsePosition = 0;
        refPtr<httpClient_RequestResponseEntry> m_response;
        refPtr<httpClient_Request> m_request;
        bool m_haveLength = false;
        std::size_t m_length = 0;
        httpClient_FailureCallback m_failureCallback = nullptr;
        httpClient_StatusCallback m_statusCallback = nullptr;
        httpClient_CompletionCallback m_completionCallback = nullptr;
        httpClient_ContinuePredicate m_continuePredicate = nullptr;
        void* m_userData = nullptr;
    };
    typedef refPtr<httpClient_RequestState> statePtr;

    // Other threads only append; the runner thread alone reads and removes
    // the first record.
    class httpClient_RequestQueue {
    public:
        void push(const statePtr& s);
        bool isEmpty();
        statePtr front();
        bool tryFront(statePtr& out);
        void popFront();

    private:
        WEX_namespace::mutex m_lock;
        std::deque<statePtr> m_queue;
    };

    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection&) = delete;
    httpClient_Connection& operator=(const httpClient_Connection&) = delete;

    // Any thread. Throws "<signature> - IP host in request does not match
    // connection object" (or "IP port"), and queues nothing then.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request,
                                            httpClient_CompletionCallback completion,
                                            httpClient_FailureCallback failure, httpClient_StatusCallback status,
                                            httpClient_ContinuePredicate carryOn, void* userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request,
                                            httpClient_CompletionCallback completion,
                                            httpClient_FailureCallback failure, httpClient_StatusCallback status,
                                            void* userData);
    // Delivers to the request itself, for the blocking calls.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    const httpClient_Address& address() const noexcept { return m_address; }

    // Socket life: runner thread, or the runner's add/remove under its lock.
    void setNonblock(bool on);
    void createSocket();
    void closeSocket() noexcept;
    void resetSocket();
    // Set by the runner that lists the connection (null when none).
    void setWake(std::shared_ptr<httpClient_Wake> wake);
    // Waiting for a request with an empty queue: nothing to step for.
    bool idle();

    // States
    trigger initialState(const message_t& m);
    trigger waitForRequestState(const message_t& m);
    trigger establishConnectionState(const message_t& m);
    trigger waitingForConnectionState(const message_t& m);
    trigger sendRequestState(const message_t& m);
    trigger readStatusLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger entityTrailersState(const message_t& m);
    trigger responseCompleteState(const message_t& m);
    trigger errorState(const message_t& m);

protected:
    // Built only inside refCountedTimeSlicer<httpClient_Connection, trigger>.
    explicit httpClient_Connection(const httpClient_Address& address);

private:
    typedef void (httpClient_Connection::*step_t)(httpClient_RequestState&, trigger&);
    // The frame of a working state: the first record, the continue
    // predicate, the failure catch (name: the state, for unknown exceptions)
    // and, after a transition, a trigger that runs the new state at once.
    trigger work(const char* name, step_t step, bool waits);
    refPtr<httpClient_Request> queueWith(const char* signature, refPtr<httpClient_Request> request,
                                         httpClient_CompletionCallback completion, httpClient_FailureCallback failure,
                                         httpClient_StatusCallback status, httpClient_ContinuePredicate carryOn,
                                         void* userData);
    typedef trigger (httpClient_Connection::*state_t)(const message_t&);
    void go(state_t s);
    void fail(const std::string& text);
    void reportStatus(const std::string& text);
    // One recv into the buffer: sets m_receiveError or m_closed.
    void receiveIntoBuffer(httpClient_RequestState& r);
    // One "\r\n" line from the parse position; false while none is complete,
    // "Premature end of stream" when none will be.
    bool nextLine(httpClient_RequestState& r, std::string& line);
    // Header or trailer lines until the empty one; false while more is needed.
    bool readLines(httpClient_RequestState& r);
    void readStep(httpClient_RequestState& r, trigger& t);
    bool enterReading(const message_t& m, void (*prepare)(httpClient_RequestState&), const char* status);
    // Line states: a receive error fails with its text, a close with nothing
    // left to parse with "Premature end of stream".
    void failOnLineEnd(httpClient_RequestState& r);

    void establish(httpClient_RequestState& r, trigger& t);
    void waitConnect(httpClient_RequestState& r, trigger& t);
    void sendSome(httpClient_RequestState& r, trigger& t);
    void readStatus(httpClient_RequestState& r, trigger& t);
    void readHeaders(httpClient_RequestState& r, trigger& t);
    void readBody(httpClient_RequestState& r, trigger& t);
    void readChunked(httpClient_RequestState& r, trigger& t);
    void readTrailers(httpClient_RequestState& r, trigger& t);

    httpClient_Address m_address;
    socketOps::tSOCKET m_socket = socketOps::INVALID_SOCKET;
    bool m_connected = false;
    std::string m_lastError;
    httpClient_RequestQueue m_requests;
    bool m_receiveError = false;
    int m_receiveErrno = 0;
    bool m_closed = false;
    std::mutex m_wakeLock; // guards m_wake
    std::shared_ptr<httpClient_Wake> m_wake;
};

typedef refCountedTimeSlicer<httpClient_Connection, trigger> httpClient_ConnectionMachine;
typedef refPtr<httpClient_ConnectionMachine> httpClient_ConnectionPtr;
