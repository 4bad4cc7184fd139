#pragma once
// The server side of the version-1 source login for live DJs, one object per
// connection on djport + 1: a "name:password" line, the OK reply, the header
// lines (only the content type is used), then the compressed stream into the
// DJ ring, recorded when the account asks for it. Titles come separately,
// through "/admin.cgi" on djport.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "inputs/djProtocol.h"
#include "support/byteBuffer.h"

class djProtocolVantor final : public djProtocol {
public:
    djProtocolVantor(const std::string& peerAddress, int peerPort);
    // Runs KILL once more, so that a connection cut by the listener's
    // shutdown also logs out and closes its recording.
    ~djProtocolVantor() override;

    stepResult operator()(int socket) override;

    // A header line's content type (lower case), the subtype the DJ manager
    // records and the recording's extension; only an audio/... type changes
    // them. Matched in any case, blanks trimmed.
    static void contentType(const std::string& line, std::string& type, std::string& subtype,
                            std::string& streamType);

private:
    enum state { EMPTY = 0, NEEDPASS = 1, CHECKPASS = 2, KILL = 3, SENDREPLY = 4, GETICY = 5, GETSTREAM = 6 };
    typedef void (djProtocolVantor::*handler)(int socket, stepResult& result);

    void stateEMPTY(int socket, stepResult& result);
    void stateNEEDPASS(int socket, stepResult& result);
    void stateCHECKPASS(int socket, stepResult& result);
    void stateKILL(int socket, stepResult& result);
    void stateSENDREPLY(int socket, stepResult& result);
    void stateGETICY(int socket, stepResult& result);
    void stateGETSTREAM(int socket, stepResult& result);
    void debugState(const char* name) const;

    const std::string m_peerAddress;
    const int m_peerPort;
    byteBuffer<nullLock> m_buffer;
    std::string m_loginName;
    std::string m_loginPassword;
    std::string m_loginLine;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    std::time_t m_lastActivity = 0;
    std::size_t m_loginBytes = 0;   // of the password line, CRs included
    int m_headerLines = 0;
    std::size_t m_headerBytes = 0;  // of the header so far, every byte counted
    std::int64_t m_headerStartMs = 0;
    djArchive m_archive;
    bool m_streamAnnounced = false;
    bool m_archiveWanted = false;
    std::string m_streamType = "mp3";
    std::string m_contentType = "audio/mpeg";
    std::string m_contentSubtype = "mpeg";
    std::map<int, handler> m_states;
};
