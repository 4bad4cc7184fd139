#pragma once
// The server side of the framed version-2 source protocol for live DJs, one
// object per connection on djport2: framed requests (cipher, login, mime
// type, setup, negotiation, ICY settings, standby), each answered with one
// framed ACK or NAK, then framed audio into the DJ ring (recorded when the
// account asks for it) and framed XML metadata, reassembled from its pieces
// and relayed as the DJ's titles.

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inputs/djProtocol.h"
#include "support/byteBuffer.h"

class titleSink;

class djProtocolHlx final : public djProtocol {
public:
    djProtocolHlx(const std::string& peerAddress, int peerPort);
    // Runs KILL once more, so that a connection cut by the listener's
    // shutdown also logs out and closes its recording.
    ~djProtocolHlx() override;

    stepResult operator()(int socket) override;

    // Appends one frame: 0x5A, 0, type and length big-endian, payload, 0.
    // Throws "formMessage message payload N is too big" past 16384 bytes.
    static void formMessage(const std::uint8_t* payload, std::size_t length, std::uint16_t type,
                            std::vector<std::uint8_t>& out);
    // The inverse of the client's enciphered login fields.
    static std::string xteaDecipherHex(const std::string& hex, const std::string& key);
    // Where complete metadata goes: the source-and-endpoint manager unless a
    // test hands another before any listener runs.
    static void setTitleSink(titleSink* sink) noexcept;

private:
    typedef void (djProtocolHlx::*handler)(int socket, stepResult& result);

    // Message type to state, and state to handler.
    static const std::map<std::uint16_t, int>& codeTable();
    static const std::map<int, handler>& stateTable();

    void stateEMPTY(int socket, stepResult& result);
    void stateKILL(int socket, stepResult& result);
    void stateREAD(int socket, stepResult& result);
    void stateSENDREPLY(int socket, stepResult& result);
    void stateAUTHENTICATIONREQUEST(int socket, stepResult& result);
    void stateCIPHER(int socket, stepResult& result);
    void stateMSGMIMETYPE(int socket, stepResult& result);
    void stateBROADCASTSETUP(int socket, stepResult& result);
    void stateNEGOTIATEBUFFERSIZE(int socket, stepResult& result);
    void stateMAX_PAYLOAD_SIZE(int socket, stepResult& result);
    void stateICYNAME(int socket, stepResult& result);
    void stateICYGENRE(int socket, stepResult& result);
    void stateICYURL(int socket, stepResult& result);
    void stateICYPUB(int socket, stepResult& result);
    void stateFLUSHCACHEDMETADATA(int socket, stepResult& result);
    void stateLISTENERAUTHENTICATION(int socket, stepResult& result);
    void stateSTANDBY(int socket, stepResult& result);
    void stateTERMINATE(int socket, stepResult& result);
    void stateFILETRANSFERBEGIN(int socket, stepResult& result);
    void stateDATA(int socket, stepResult& result);
    void stateMETADATA(int socket, stepResult& result);

    // False (with the step's result set) when the manager no longer lets the DJ go on.
    bool mayGoOn(stepResult& result);
    // One block from the socket behind what the buffer holds; false (with
    // the step's result) when there is none now or the step has read its share.
    bool receive(int socket, stepResult& result);
    // Passes over the frame handled last.
    void dropFrame() noexcept;
    // Back to message reading, at once when more bytes are buffered.
    void readNext(stepResult& result) noexcept;
    // The received frame's type and payload; reading marks the frame consumed.
    std::uint16_t frameType() const noexcept;
    std::string payload();
    std::string payloadText();
    void reply(const std::string& text, int nextState, stepResult& result);
    void icySetting(const char* name, stepResult& result);
    void relayMetadata(const std::string& piece, std::uint16_t type);
    void debugState(const std::string& name) const;

    // Most bytes received before the login is complete: a login takes a
    // frame or two.
    static const std::uint32_t kMaxLoginBytes = 2 * 16384;

    // Received bytes: [m_start, m_fill) not yet passed over; a frame being
    // handled is the first m_frameBytes of them.
    std::vector<std::uint8_t> m_frame;
    std::uint32_t m_start = 0;
    std::uint32_t m_fill = 0;
    std::uint32_t m_frameBytes = 0;
    std::uint32_t m_stepBytes = 0;   // received in the current step
    std::uint32_t m_loginBytes = 0;  // received before the login was complete
    std::uint32_t m_maxPayload = 16377;
    std::uint32_t m_minPayload = 1;
    bool m_cipherAgreed = false;
    std::string m_cipherKey;
    const std::string m_peerAddress;
    const int m_peerPort;
    std::time_t m_lastActivity = 0;
    byteBuffer<nullLock> m_buffer;
    std::string m_loginName;
    std::string m_loginPassword;
    std::string m_managerStreamType;
    int m_metadataId = -1;
    std::vector<std::unique_ptr<std::string>> m_metadataPieces;
    int m_state = 0;
    int m_nextState = 0;
    djArchive m_archive;
    bool m_archiveWanted = false;
};
