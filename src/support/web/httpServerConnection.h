#pragma once
// One accepted client of the admin HTTP server: a state machine on the runner
// thread that reads HTTP/1.x requests from a non-blocking socket (counted or
// chunked bodies), hands each to its path's handler, sends the response and
// then waits for the next request or closes. It never waits on its socket.
// A malformed request, or one over a limit, is answered with the status
// line that says why (400, 413, 414, 431, 501) and closed; a client that
// fails or goes is closed without a reply. After its last reply a
// connection lingers briefly, reading, so that the client gets the reply
// before the close.

#include "support/socketOps.h"
#include "support/web/httpServerHandlers.h"
#include "support/web/httpServerRequest.h"
#include "support/web/timeSlicer.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpServer_SocketListener;

class httpServer_Connection {
public:
    typedef fsmMessage message_t;
    typedef trigger (httpServer_Connection::*state_t)(const message_t&);

    // The server is stopping: a connection between requests ends at its next
    // time slice; one with a request in hand finishes it first.
    void requestAbort() noexcept { m_abortRequested = true; }
    // Sets the socket blocking again and closes it; nothing when it is invalid.
    void closeSocket() noexcept;
    // The text of the failure that ended the connection.
    const std::string& lastError() const noexcept { return m_lastError; }

    trigger initialState(const message_t& m);
    trigger readRequestLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger readBodyChunkedSizeState(const message_t& m);
    trigger readBodyChunkedContentState(const message_t& m);
    trigger readBodyChunkedTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger sendResponseState(const message_t& m);
    trigger lingerState(const message_t& m);
    trigger failedState(const message_t& m);
    trigger closeState(const message_t& m);

protected:
    // Makes the socket non-blocking (socketOps' runtime_error); an invalid
    // socket is a logic_error.
    httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection&) = delete;
    httpServer_Connection& operator=(const httpServer_Connection&) = delete;

private:
    // Runs one state's work; a failure is kept in lastError and leads to
    // failedState. stateName signs failures that are no std::exception.
    trigger guarded(state_t work, const message_t& m, const char* stateName);
    void moveTo(state_t s);

    void receiveIntoBuffer();
    // A whole line at readPosition: true with its CR LF at `end`. A line, or
    // the bytes still without an end, longer than maxLength are refused
    // with tooLongStatus.
    bool readLine(std::size_t& end, std::size_t maxLength, int tooLongStatus);
    void parseHeaderLine(std::size_t end);
    // Header (or trailer) lines into the entry up to the blank line: true
    // once it is read. The block from blockStart is held to the head limit.
    bool readHeaderLines(std::size_t blockStart);
    trigger waitFor(bool writing);
    void startRequest();
    void dispatchRequest(trigger& t);
    bool keepAlive() const;

    trigger requestLineWork(const message_t& m);
    trigger headerWork(const message_t& m);
    trigger bodyWork(const message_t& m);
    trigger chunkSizeWork(const message_t& m);
    trigger chunkContentWork(const message_t& m);
    trigger trailersWork(const message_t& m);
    trigger completeWork(const message_t& m);
    trigger sendWork(const message_t& m);

    socketOps::tSOCKET m_socket;
    std::string m_lastError;
    std::string m_receiveBuffer; // the current request's bytes from its request line on
    std::size_t m_readPosition = 0;
    refPtr<httpServer_RequestEntry> m_entry;
    httpServer_PathHandler m_handler;
    httpServer_SocketListener& m_listener;
    bool m_abortRequested = false;
    bool m_peerClosed = false;
    bool m_closeAfterReply = false; // bytes followed the request, or it was refused
    bool m_betweenRequests = false; // kept after a reply; no byte of the next request yet
    bool m_admitted = false;        // the current request's turn came
    std::int64_t m_lingerUntil = 0;
    std::size_t m_lingerBytes = 0;
    int m_hardError = 0;
    std::uint32_t m_chunkSize = 0;
    std::size_t m_trailerStart = 0;
    std::int64_t m_lastActivity; // steadyMilliseconds() of the last byte received or sent
};
