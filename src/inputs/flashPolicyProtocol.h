#pragma once
// The answer to a Flash client's policy request, one object per connection
// on flashpolicyserverport: the printable characters up to the first NUL
// must be "<policy-file-request/>", and at most 1024 bytes of any kind may
// come before that NUL; the reply is exactly the bytes of the
// flashpolicyfile file, read anew for each request, and the connection is
// closed after it. Any failure closes the connection after one error line.
// Neither the request nor the reply may stall more than 10 s.

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "inputs/microServer.h"
#include "support/byteBuffer.h"
#include "support/uniString.h"

class flashPolicyProtocol final : public microProtocol {
public:
    // Longest request, in bytes before its NUL (printable or not).
    static constexpr std::size_t maxRequest = 1024;
    // Most seconds without progress, receiving the request or sending the reply.
    static constexpr std::time_t inactivitySeconds = 10;

    flashPolicyProtocol(const std::string& peerAddress, int peerPort);
    // Runs KILL once more (a connection cut by the listener's shutdown).
    ~flashPolicyProtocol() override;
    flashPolicyProtocol(const flashPolicyProtocol&) = delete;
    flashPolicyProtocol& operator=(const flashPolicyProtocol&) = delete;

    // One step; never throws.
    stepResult operator()(int socket) override;
    // From a well-formed request on, while its answer goes out.
    bool loginComplete() const noexcept override { return m_requestComplete; }

private:
    enum state { EMPTY = 0, NEEDREQ = 1, KILL = 2, SENDREPLY = 3, CHECKREQ = 4 };
    typedef void (flashPolicyProtocol::*handler)(int socket, stepResult& result);

    void stateEMPTY(int socket, stepResult& result);
    void stateNEEDREQ(int socket, stepResult& result);
    void stateKILL(int socket, stepResult& result);
    void stateSENDREPLY(int socket, stepResult& result);
    void stateCHECKREQ(int socket, stepResult& result);
    void debugState(const char* name) const;
    bool inactive() const noexcept;

    const std::string m_peerAddress;  // kept for the record
    const int m_peerPort;
    std::time_t m_lastActivity = 0;
    std::unique_ptr<byteBuffer<nullLock>> m_reply;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    bool m_requestComplete = false;
    uniString::utf8 m_request;      // its printable characters
    std::size_t m_requestBytes = 0;  // every byte before the NUL
    std::map<int, handler> m_states;
};
