/*
 * Runs one DJ connection of the framed Helixon protocol as a state machine, one step per call.
 * stateREAD gathers bytes in m_frame, finds a whole frame and picks the state for its message
 * code; that state's handler reads the frame in place. Most handlers answer through reply, which
 * passes through SENDREPLY to the next state, while audio and metadata get no answer and go
 * straight back to READ. Audio goes to the DJ ring and the recording, and metadata pieces are
 * joined and handed to the title sink. Refused requests mostly end in KILL, which closes the
 * recording and logs the DJ out.
 */
#include "inputs/djProtocolHlx.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/activeSource.h"
#include "audio/decoderFactory.h"
#include "audio/trackInfo.h"
#include "config/config.h"
#include "inputs/protocolStep.h"
#include "output/helixonFrame.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "support/logTag.h"
#include "support/stringUtils.h"

namespace {

inline constexpr logTag kHlxTag{"[DJPROTOCOLHLX]"};

namespace st {
// EMPTY, KILL, READ and SENDREPLY are steps of the machine itself; the others are entered from
// stateREAD through codeTable. EMPTY is 0, the value m_nextState is reset to.
enum state {
    EMPTY = 0,
    KILL = 1,
    READ = 2,
    SENDREPLY = 3,
    AUTHENTICATIONREQUEST = 4,
    CIPHER = 5,
    BROADCASTSETUP = 6,
    NEGOTIATEBUFFERSIZE = 7,
    STANDBY = 8,
    FLUSHCACHEDMETADATA = 9,
    LISTENERAUTHENTICATION = 10,
    MAX_PAYLOAD_SIZE = 11,
    MSGMIMETYPE = 12,
    TERMINATE = 13,
    ICYNAME = 14,
    ICYGENRE = 15,
    ICYURL = 16,
    ICYPUB = 17,
    METADATAXML = 18,
    METADATAXMLNEW = 19,
    FILETRANSFERBEGIN = 20,
    DATA_MP3 = 21,
    DATA_AAC = 22,
    DATA_VLB = 23,
    DATA_OGG = 24,
};
} // namespace st

// Half a second between two login attempts while the DJ manager answers wait.
const std::int32_t kManagerRetryMicroseconds = 500000;

// Shared by all connections, as the metadata target is a matter of the process and not of one DJ.
titleSink* s_titles = &g_sourceAndEndpointManager;

// Never destroyed: a listener thread may still log while the process ends.
limitedLog& listenerLog() {
    static limitedLog* log = new limitedLog(kHlxTag);
    return *log;
}
limitedLog& backoffLog() {
    static limitedLog* log = new limitedLog(kHlxTag);
    return *log;
}

// Adds the quotes and escapes nothing, so callers pass a peer's text through loggableText first.
std::string quoted(const std::string& name) { return "`" + name + "'"; }

// The protocol's 16-bit fields have the high byte first: 0x01 0x2C reads as 300. Two readable
// bytes are the caller's duty.
std::uint16_t bigEndian16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Only NULs at the end go; one inside the text stays.
std::string withoutTrailingNuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

} // namespace

// The cipher key is taken when the connection opens, because the key sent in the CIPHER reply must
// be the one the login is deciphered with. m_frame holds what comes in, m_buffer only replies
// going out.
djProtocolHlx::djProtocolHlx(const std::string& peerAddress, int peerPort)
    : djProtocol(kHlxTag, listenerLog(), backoffLog()), m_frame(helixon::kMaxFrameBytes),
      m_cipherKey(g_config.djcipher()), m_peerAddress(peerAddress), m_peerPort(peerPort) {
    m_buffer.allocate(1024);
}

// The code table and the state table are the same for every connection:
// built once (and never destroyed, as listener threads may run while the
// process ends), so that a connection costs no more than it must.
const std::map<std::uint16_t, int>& djProtocolHlx::codeTable() {
    using namespace helixon;
    // A code without an entry here is passed over by stateREAD. A new message needs a state in st,
    // a line here and a line in stateTable.
    static const std::map<std::uint16_t, int>* const codes = new std::map<std::uint16_t, int>{
        {AUTHENTICATIONREQUEST, st::AUTHENTICATIONREQUEST},
        {CIPHER, st::CIPHER},
        {BROADCASTSETUP, st::BROADCASTSETUP},
        {NEGOTIATEBUFFERSIZE, st::NEGOTIATEBUFFERSIZE},
        {STANDBY, st::STANDBY},
        {FLUSHCACHEDMETADATA, st::FLUSHCACHEDMETADATA},
        {LISTENERAUTHENTICATION, st::LISTENERAUTHENTICATION},
        {MAX_PAYLOAD_SIZE, st::MAX_PAYLOAD_SIZE},
        {MSGMIMETYPE, st::MSGMIMETYPE},
        {TERMINATE, st::TERMINATE},
        {ICYNAME, st::ICYNAME},
        {ICYGENRE, st::ICYGENRE},
        {ICYURL, st::ICYURL},
        {ICYPUB, st::ICYPUB},
        {METADATAXML, st::METADATAXML},
        {METADATAXMLNEW, st::METADATAXMLNEW},
        {FILETRANSFERBEGIN, st::FILETRANSFERBEGIN},
        {AUDIO_MP3, st::DATA_MP3},
        {AUDIO_AAC, st::DATA_AAC},
        {AUDIO_VLB, st::DATA_VLB},
        {AUDIO_OGG, st::DATA_OGG}};
    return *codes;
}

const std::map<int, djProtocolHlx::handler>& djProtocolHlx::stateTable() {
    // The four audio states share stateDATA and both metadata states share stateMETADATA, which
    // tells its two forms apart by the code in the frame.
    static const std::map<int, handler>* const states = new std::map<int, handler>{
        {st::EMPTY, &djProtocolHlx::stateEMPTY},
        {st::KILL, &djProtocolHlx::stateKILL},
        {st::READ, &djProtocolHlx::stateREAD},
        {st::SENDREPLY, &djProtocolHlx::stateSENDREPLY},
        {st::AUTHENTICATIONREQUEST, &djProtocolHlx::stateAUTHENTICATIONREQUEST},
        {st::CIPHER, &djProtocolHlx::stateCIPHER},
        {st::BROADCASTSETUP, &djProtocolHlx::stateBROADCASTSETUP},
        {st::NEGOTIATEBUFFERSIZE, &djProtocolHlx::stateNEGOTIATEBUFFERSIZE},
        {st::STANDBY, &djProtocolHlx::stateSTANDBY},
        {st::FLUSHCACHEDMETADATA, &djProtocolHlx::stateFLUSHCACHEDMETADATA},
        {st::LISTENERAUTHENTICATION, &djProtocolHlx::stateLISTENERAUTHENTICATION},
        {st::MAX_PAYLOAD_SIZE, &djProtocolHlx::stateMAX_PAYLOAD_SIZE},
        {st::MSGMIMETYPE, &djProtocolHlx::stateMSGMIMETYPE},
        {st::TERMINATE, &djProtocolHlx::stateTERMINATE},
        {st::ICYNAME, &djProtocolHlx::stateICYNAME},
        {st::ICYGENRE, &djProtocolHlx::stateICYGENRE},
        {st::ICYURL, &djProtocolHlx::stateICYURL},
        {st::ICYPUB, &djProtocolHlx::stateICYPUB},
        {st::METADATAXML, &djProtocolHlx::stateMETADATA},
        {st::METADATAXMLNEW, &djProtocolHlx::stateMETADATA},
        {st::FILETRANSFERBEGIN, &djProtocolHlx::stateFILETRANSFERBEGIN},
        {st::DATA_MP3, &djProtocolHlx::stateDATA},
        {st::DATA_AAC, &djProtocolHlx::stateDATA},
        {st::DATA_VLB, &djProtocolHlx::stateDATA},
        {st::DATA_OGG, &djProtocolHlx::stateDATA}};
    return *states;
}

// The base class does not log out, so the KILL work is done here for a connection that ends in any
// other state. After a regular KILL it does no harm: the archive is closed already and logout
// finds no login. The socket is not used, hence -1.
djProtocolHlx::~djProtocolHlx() {
    runFinalKill(kHlxTag, "~djProtocolHlx", [this] {
        stepResult ignored;
        stateKILL(-1, ignored);
    });
}

// peerLog() is asked again at each step, so a connection's lines move from the listener's shared
// limit to its own once the login is granted.
stepResult djProtocolHlx::operator()(int socket) {
    return runProtocolStep(*this, stateTable(), m_state, st::KILL, peerLog(), socket);
}

// Appends one frame to out: sync byte, a zero byte, type and length with the high byte first, the
// payload and a closing zero. Four payload bytes thus make a frame of 11, with 00 04 as its
// length.
void djProtocolHlx::formMessage(const std::uint8_t* payload, std::size_t length, std::uint16_t type,
                                std::vector<std::uint8_t>& out) {
    // The 7 are the six bytes before the payload and the terminator after it. Checked before the
    // first push_back, so out is unchanged when this throws.
    if (length + 7 > helixon::kMaxFrameBytes)
        throw std::runtime_error("formMessage message payload " + std::to_string(length) + " is too big");
    out.push_back(helixon::kSyncByte);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type & 0xff));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.insert(out.end(), payload, payload + length);
    out.push_back(0);
}

// Undoes XTEA on text sent as hex, 16 digits for each block of 64 bits. Blocks are deciphered
// independently, and the same key must have been used by the sender.
std::string djProtocolHlx::xteaDecipherHex(const std::string& hex, const std::string& key) {
    std::uint8_t keyBytes[16] = {0};
    // A key longer than 16 bytes is cut and a shorter one filled up with zeros, so every length
    // gives a usable key.
    for (std::size_t i = 0; i < 16 && i < key.size(); ++i) keyBytes[i] = static_cast<std::uint8_t>(key[i]);
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = (std::uint32_t(keyBytes[4 * i]) << 24) | (std::uint32_t(keyBytes[4 * i + 1]) << 16) |
               (std::uint32_t(keyBytes[4 * i + 2]) << 8) | keyBytes[4 * i + 3];
    std::string text = hex;
    // Fills up the last block: 20 digits get 12 zeros and make two blocks. It also keeps both
    // substr calls below inside the text.
    if (text.size() % 16) text.append(16 - text.size() % 16, '0');
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 16) {
        std::uint32_t v[2] = {0, 0};
        for (int half = 0; half < 2; ++half) {
            // Stays 0 when the eight characters do not begin with a hex number, as sscanf then
            // stores nothing.
            unsigned value = 0;
            // As "%8x" reads it: the leading hex digits count, the rest end the number.
            (void)std::sscanf(text.substr(at + 8 * half, 8).c_str(), "%8x", &value);
            v[half] = value;
        }
        const std::uint32_t delta = 0x9E3779B9u;
        // Deciphering begins with the sum that enciphering ends with, 32 times delta modulo 2^32,
        // or 0xC6EF3720, and counts it back to 0.
        std::uint32_t sum = delta * 32;
        for (int cycle = 0; cycle < 32; ++cycle) {
            // The exact reverse of an enciphering cycle: v[1] first, then the sum, then v[0]. Any
            // other order yields garbage.
            v[1] -= (((v[0] << 4) ^ (v[0] >> 5)) + v[0]) ^ (sum + k[(sum >> 11) & 3]);
            sum -= delta;
            v[0] -= (((v[1] << 4) ^ (v[1] >> 5)) + v[1]) ^ (sum + k[sum & 3]);
        }
        for (int half = 0; half < 2; ++half)
            for (int shift = 24; shift >= 0; shift -= 8) {
                const char c = static_cast<char>((v[half] >> shift) & 0xff);
                // A zero byte ends its half of the block and not the whole text: 62 6F 62 00 gives
                // "bob", and the next half is still read. This drops the sender's zero padding.
                if (c == '\0') break;
                out += c;
            }
    }
    return out;
}

// Null brings back the endpoint manager. The sink is not owned, so it must outlive the connections
// that may still relay metadata to it.
void djProtocolHlx::setTitleSink(titleSink* sink) noexcept {
    s_titles = sink ? sink : &g_sourceAndEndpointManager;
}

void djProtocolHlx::debugState(const std::string& name) const {
    if (g_config.djdebug()) kHlxTag.debug(name);
}

// Valid from the moment stateREAD has found a frame until dropFrame; outside a handler m_start
// need not point at one.
std::uint16_t djProtocolHlx::frameType() const noexcept { return bigEndian16(&m_frame[m_start + 2]); }

std::string djProtocolHlx::payload() {
    // The frame stays in the buffer until the next read: a login told to
    // wait reads its payload again.
    const std::uint32_t length = bigEndian16(&m_frame[m_start + 4]);
    // stateREAD passes over such frames already; the check here keeps the copy inside m_frame on
    // its own account.
    if (length > helixon::kMaxPayload) return std::string();
    return std::string(reinterpret_cast<const char*>(&m_frame[m_start + helixon::kHeaderBytes]), length);
}

// For text messages only. Audio must use payload(), since zeros at its end are data.
std::string djProtocolHlx::payloadText() { return withoutTrailingNuls(payload()); }

// Answers with the code of the request, read from the frame still in m_frame, and a NUL after the
// text, so "ACK" travels as four payload bytes. The next state is entered only when all bytes are
// sent, so a NAK reaches the DJ before KILL ends the connection. m_buffer holds one reply at a
// time.
void djProtocolHlx::reply(const std::string& text, int nextState, stepResult& result) {
    std::vector<std::uint8_t> frame;
    std::string body = text;
    body.push_back('\0');
    formMessage(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), frameType(), frame);
    m_buffer.clear();
    m_buffer.writeTHROW(frame.data(), static_cast<std::uint32_t>(frame.size()), true);
    m_state = st::SENDREPLY;
    m_nextState = nextState;
    m_lastActivity = std::time(nullptr);
    result.setWrite();
}

// On false the state is already KILL and no reply is queued, so the caller must return at once.
// The stream type passed along is empty until a mime type has been accepted.
bool djProtocolHlx::mayGoOn(stepResult& result) {
    if (continuePermission(m_loginName, m_loginPassword, m_managerStreamType) == djManager::continueGoOn)
        return true;
    m_state = st::KILL;
    result.setRunAgain();
    return false;
}

// The starting state: drops buffered bytes and any unsent reply, and starts the time-out afresh
// before the first read.
void djProtocolHlx::stateEMPTY(int, stepResult& result) {
    debugState("State EMPTY");
    m_loginName.clear();
    m_loginPassword.clear();
    m_buffer.clear();
    m_state = st::READ;
    m_nextState = 0;
    m_lastActivity = std::time(nullptr);
    m_start = m_fill = m_frameBytes = 0;
    result.setRead();
}

// Adds bytes behind those in m_frame and returns true. On false the step has to end, and result
// already says whether to run again or wait for the socket. A closed or broken connection throws.
// It may move the buffer's contents, so pointers into m_frame are stale afterwards.
bool djProtocolHlx::receive(int socket, stepResult& result) {
    if (m_stepBytes >= m_frame.size()) {
        // The listener's other connections get their turn before the next block.
        result.setRunAgain();
        return false;
    }
    // What is left of the buffer goes to its front, so that a whole frame
    // always fits behind it.
    if (m_start > 0) {
        std::memmove(&m_frame[0], &m_frame[m_start], m_fill - m_start);
        m_fill -= m_start;
        m_start = 0;
    }
    // Bounded twice, by the free space behind the data and by what the step may still read.
    const std::size_t room = std::min<std::size_t>(m_frame.size() - m_fill, m_frame.size() - m_stepBytes);
    assert(room > 0);  // a whole frame fits the buffer
    const ssize_t n = ::recv(socket, &m_frame[m_fill], room, 0);
    if (n < 0) {
        // Nothing to read yet is no fault: the step ends and waits until the socket is readable.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            result.setRead();
            return false;
        }
        throw std::runtime_error("Socket error " + std::to_string(errno));
    }
    // recv returns 0 when the peer has closed its side; before a login that means the password
    // never came.
    if (n == 0)
        throw std::runtime_error(loggedIn() ? "Source dropped connection. disconnecting."
                                            : "Remote socket was closed while waiting for password");
    m_fill += static_cast<std::uint32_t>(n);
    m_stepBytes += static_cast<std::uint32_t>(n);
    m_lastActivity = std::time(nullptr);
    // Before the login every byte counts, junk between frames included: a
    // login is a frame or two.
    if (!loginComplete()) {
        // The count stops once loginComplete() is true, so audio is not measured against the login
        // limit. A login told to wait is complete in this sense.
        m_loginBytes += static_cast<std::uint32_t>(n);
        if (m_loginBytes > kMaxLoginBytes) throw peerFault("Login length has been exceeded");
    }
    return true;
}

// Harmless when no frame is held, as m_frameBytes is 0 then. stateREAD relies on this, since it
// also comes back here after a step that only waited for bytes.
void djProtocolHlx::dropFrame() noexcept {
    m_start += m_frameBytes;
    m_frameBytes = 0;
    if (m_start == m_fill) m_start = m_fill = 0;
}

// The current frame is still counted in the buffer, hence the comparison with its size: with 1000
// bytes held and a frame of 400, the 600 behind it are read at once. Waiting for the socket
// instead could stall on data that has already arrived.
void djProtocolHlx::readNext(stepResult& result) noexcept {
    m_state = st::READ;
    // Frames already in the buffer are read without waiting for the socket.
    if (m_fill - m_start > m_frameBytes)
        result.setRunAgain();
    else
        result.setRead();
}

namespace {

// The frames a step passes over, each kind told once per step with the count
// of its repeats: a peer's junk costs a line's formatting per block, not per
// byte that looks like a frame.
class frameFaults {
public:
    enum kind { none, tooLarge, badTerminator, unknownCode };
    explicit frameFaults(limitedLog& log) noexcept : m_log(log) {}
    // Writes the last pending line on every way out of the step, also while an exception from
    // receive is on its way. A second exception leaving a destructor would end the program, so it
    // is swallowed.
    ~frameFaults() {
        try {
            flush();
        } catch (...) {
        }
    }
    frameFaults(const frameFaults&) = delete;
    frameFaults& operator=(const frameFaults&) = delete;

    // Only neighbours of the same kind and value are merged: three frames with code 5 in a row
    // make one line with 2 repeats. A different fault first writes the pending one, which keeps
    // the lines in order of arrival.
    void add(kind k, std::uint32_t value) {
        if (k == m_kind && value == m_value) {
            ++m_repeats;
            return;
        }
        flush();
        m_kind = k;
        m_value = value;
    }
    void flush() {
        if (m_kind == none) return;
        std::string text;
        switch (m_kind) {
        case tooLarge:
            text = "Message payload of " + std::to_string(m_value) + " bytes is too large, tossing and retrying";
            break;
        case badTerminator: text = "Message had invalid terminator, tossing and retrying"; break;
        default: text = "No support for msg code " + std::to_string(m_value); break;
        }
        m_log.error(text, m_repeats);
        // Marks the line as written, so that the flush in the destructor does not write it twice.
        m_kind = none;
        m_repeats = 0;
    }

private:
    limitedLog& m_log;
    kind m_kind = none;
    std::uint32_t m_value = 0;
    // Occurrences after the first.
    std::uint64_t m_repeats = 0;
};

} // namespace

// Each pass of the loop passes over bytes, receives more or ends the step, so it cannot spin in
// place. When a frame is found the step ends with its state set and the frame left in m_frame for
// the handler. Rejected frames are logged and skipped without closing the connection.
void djProtocolHlx::stateREAD(int socket, stepResult& result) {
    if (timedOut(m_lastActivity)) throw std::runtime_error("Timeout while waiting to receive packet");
    // The frame handled last is done with.
    dropFrame();
    // The bytes are read in blocks and the frames found in memory; a step
    // reads at most one block's worth, so that a peer that sends without end
    // holds the listener's thread no longer than a DJ's audio does.
    m_stepBytes = 0;
    // Declared outside the loop, so that repeats are counted over the whole step.
    frameFaults faults(peerLog());
    for (;;) {
        if (m_fill - m_start == 0) {
            m_start = m_fill = 0;
            if (!receive(socket, result)) return;
        }
        // Taken anew in each pass, because receive may have moved the data to the front.
        std::uint8_t* begin = &m_frame[m_start];
        // The data does not start with a frame: everything before the next sync byte is junk. If
        // there is none, the whole buffer is dropped.
        if (*begin != helixon::kSyncByte) {
            const void* sync = std::memchr(begin, helixon::kSyncByte, m_fill - m_start);
            debugState("Searching for sync");
            if (!sync) {
                m_start = m_fill = 0;
                continue;
            }
            m_start = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(sync) - &m_frame[0]);
            begin = &m_frame[m_start];
        }
        const std::uint32_t available = m_fill - m_start;
        if (available < helixon::kHeaderBytes) {
            if (!receive(socket, result)) return;
            continue;
        }
        const std::uint32_t length = bigEndian16(begin + 4);
        if (length > helixon::kMaxPayload) {
            // It would not fit the frame array: its header is passed over and
            // the next frame looked for.
            faults.add(frameFaults::tooLarge, length);
            // Only the header is skipped and not the length it claims, as the sync byte may have
            // been part of some junk and real frames may follow closely.
            m_start += helixon::kHeaderBytes;
            continue;
        }
        // Header, payload and the closing zero. Until all of it is there, nothing behind the
        // header is looked at.
        const std::uint32_t size = length + helixon::kHeaderBytes + 1;
        if (available < size) {
            if (!receive(socket, result)) return;
            continue;
        }
        m_lastActivity = std::time(nullptr);
        // A frame has to end in a zero byte; another value means that the length or the sync byte
        // was not genuine.
        if (begin[size - 1] != 0) {
            faults.add(frameFaults::badTerminator, 0);
            m_start += size;
            continue;
        }
        const auto it = codeTable().find(bigEndian16(begin + 2));
        if (it == codeTable().end()) {
            faults.add(frameFaults::unknownCode, bigEndian16(begin + 2));
            m_start += size;
            continue;
        }
        // Remembered so that the next READ step can drop the frame. Until then handlers may read
        // it as often as they need.
        m_frameBytes = size;
        m_state = it->second;
        result.setRunAgain();
        return;
    }
}

// A reply may take several steps when the socket accepts only part of it. Each byte sent renews
// the time-out, so only a peer that has stopped reading runs into it.
void djProtocolHlx::stateSENDREPLY(int socket, stepResult& result) {
    debugState("State SENDREPLY");
    if (timedOut(m_lastActivity)) throw std::runtime_error("Timeout int SENDREPLY");
    if (m_buffer.sendPending(socket) > 0) m_lastActivity = std::time(nullptr);
    if (m_buffer.pending() == 0) {
        m_buffer.clear();
        // Taken over only when nothing is pending. The step then runs again without waiting, since
        // the next frame may be in m_frame already.
        m_state = m_nextState;
        m_nextState = 0;
        m_lastActivity = std::time(nullptr);
        result.setRunAgain();
        return;
    }
    result.setWrite();
}

// Must come before the login to have an effect on it. Exactly one field "2.1" switches ciphering
// on and returns the key; another single field is a version error, and no field or several are a
// parse error. An empty request is answered as version "2".
void djProtocolHlx::stateCIPHER(int, stepResult& result) {
    debugState("State CIPHER");
    const std::string p = payloadText();
    const std::vector<std::string> fields = splitNonEmpty(p, ':');
    const std::string version = fields.empty() ? std::string("2") : fields[0];
    if (fields.size() == 1 && version == "2.1") {
        m_cipherAgreed = true;
        reply("ACK:" + m_cipherKey, st::READ, result);
    } else if (fields.size() == 1) {
        peerLog().warning("Cipher request version error (" + loggableText(p) + ")");
        reply("NAK:" + version + ":Version Error", st::KILL, result);
    } else {
        peerLog().warning("Cipher request parse error (" + loggableText(p) + ")");
        reply("NAK:" + version + ":Parse Error", st::KILL, result);
    }
}

void djProtocolHlx::stateAUTHENTICATIONREQUEST(int, stepResult& result) {
    debugState("State AUTHENTICATIONREQUEST");
    const std::string p = payloadText();
    const std::vector<std::string> fields = splitNonEmpty(p, ':');
    const std::string version = fields.empty() ? std::string("2") : fields[0];
    if (loggedIn()) {
        // A second login would rename the connection while the manager keeps
        // the first name on the air.
        peerLog().warning("Second login refused from DJ " + quoted(loggableText(m_loginName)));
        reply("NAK:" + version + ":Deny", st::KILL, result);
        return;
    }
    // The fields are the version, one that is not used here, the login name and the password. A
    // ":" inside the password makes a fifth field and fails here.
    if (fields.size() != 4) {
        // The text may hold the password anywhere: only its version is logged.
        peerLog().warning("Authentication string parse error (" + loggableText(version) + ")");
        reply("NAK:" + version + ":ParseError", st::KILL, result);
        return;
    }
    m_loginName = fields[2];
    m_loginPassword = fields[3];
    // Name and password are hex text only when a cipher request was accepted earlier on this
    // connection.
    if (m_cipherAgreed) {
        m_loginName = xteaDecipherHex(m_loginName, m_cipherKey);
        m_loginPassword = xteaDecipherHex(m_loginPassword, m_cipherKey);
    }
    m_lastActivity = std::time(nullptr);
    const int answer = login(m_loginName, m_loginPassword, m_peerAddress, m_peerPort, m_archiveWanted);
    if (answer == djManager::runWait) {
        // The payload stays in the array; the next step reads it again.
        result = stepResult();
        // The state stays AUTHENTICATIONREQUEST and only a delay is set, so after it the whole
        // request is parsed, deciphered and put to the manager again.
        result.delayMicroseconds = kManagerRetryMicroseconds;
        return;
    }
    if (answer == djManager::runGranted) {
        kHlxTag.info("DJ " + quoted(loggableText(m_loginName)) + " Connected version " + loggableText(version) +
                     (m_cipherAgreed ? " (ciphered login)" : " (plain login)"));
        reply("ACK:" + version + ":Allow", st::READ, result);
    } else {
        // An address in its back-off gets the same NAK but no line, or every further attempt would
        // fill the log.
        if (!refusedQuietly()) peerLog().warning("Login denied from " + quoted(loggableText(m_loginName)) + denialNote());
        reply("NAK:" + version + ":Deny", st::KILL, result);
    }
}

void djProtocolHlx::stateMSGMIMETYPE(int, stepResult& result) {
    debugState("State MSGMIMETYPE");
    // Asks without a stream type, as the new one has not been checked yet.
    if (continuePermission(m_loginName, m_loginPassword, "") != djManager::continueGoOn) {
        m_state = st::KILL;
        result.setRunAgain();
        return;
    }
    const std::string p = payloadText();
    const std::vector<std::string> pieces = splitNonEmpty(p, '/');
    if (pieces.size() != 2) {
        peerLog().warning("Mime type parse error (" + loggableText(p) + ")");
        reply("NAK:Parse error", st::KILL, result);
        return;
    }
    // Splits "audio/mpeg" into "audio" and "mpeg". The manager knows mpeg as mp3; the other three
    // keep their names.
    const std::string& sub = pieces[1];
    if (pieces[0] != "audio" || (sub != "mpeg" && sub != "aacp" && sub != "aac" && sub != "ogg")) {
        peerLog().warning("Unsupported mime type (" + loggableText(p) + ")");
        reply("NAK:Unsupported mime type", st::KILL, result);
        return;
    }
    // The other types of the protocol would take the air and play nothing.
    const std::string managerType = sub == "mpeg" ? "mp3" : sub;
    if (!decoderFactory::decodesLive(managerType)) {
        peerLog().warning("No live decoder for mime type " + loggableText(p) + " from DJ " +
                          quoted(loggableText(m_loginName)));
        reply("NAK:Unsupported mime type", st::KILL, result);
        return;
    }
    kHlxTag.info("Mime type for " + loggableText(m_loginName) + " is " + p);
    reply("ACK:Ok", st::READ, result);
    // Set only for a type that can be decoded. The following mayGoOn calls pass it to the manager,
    // and stateSTANDBY refuses to start without it.
    m_managerStreamType = managerType;
    // The recording takes the extension of the type on the air.
    if (m_archiveWanted) m_archive.open(m_loginName, m_managerStreamType);
}

// The two fields are checked for their number and logged; nothing here acts on the bitrate itself.
void djProtocolHlx::stateBROADCASTSETUP(int, stepResult& result) {
    debugState("State BROADCASTSETUP");
    if (!mayGoOn(result)) return;
    const std::string p = payloadText();
    if (splitNonEmpty(p, ':').size() != 2) {
        peerLog().warning("Bitrate parse error (" + loggableText(p) + ")");
        reply("NAK:Parse error", st::KILL, result);
        return;
    }
    kHlxTag.info("Bitrate for " + loggableText(m_loginName) + " is " + loggableText(p));
    reply("ACK", st::READ, result);
}

// The sizes are only logged, and the first is returned to the DJ as agreed.
void djProtocolHlx::stateNEGOTIATEBUFFERSIZE(int, stepResult& result) {
    debugState("State NEGOTIATEBUFFERSIZE");
    if (!mayGoOn(result)) return;
    const std::string p = payloadText();
    const std::vector<std::string> fields = splitNonEmpty(p, ':');
    if (fields.size() != 2) {
        peerLog().warning("Negotiate buffer size parse error (" + loggableText(p) + ")");
        reply("NAK:Parse error", st::KILL, result);
        return;
    }
    kHlxTag.info("Buffer sizes for " + loggableText(m_loginName) + " are " + loggableText(p));
    reply("ACK:" + fields[0], st::READ, result);
}

void djProtocolHlx::stateMAX_PAYLOAD_SIZE(int, stepResult& result) {
    debugState("State MAX_PAYLOAD_SIZE");
    if (!mayGoOn(result)) return;
    const std::string p = payloadText();
    const std::vector<std::string> fields = splitNonEmpty(p, ':');
    if (fields.size() != 2) {
        peerLog().warning("Max payload size parse error (" + loggableText(p) + ")");
        reply("NAK:Parse error", st::KILL, result);
        return;
    }
    const std::uint32_t wantedMax = static_cast<std::uint32_t>(std::atoi(fields[0].c_str()));
    const std::uint32_t wantedMin = static_cast<std::uint32_t>(std::atoi(fields[1].c_str()));
    // The DJ can only narrow the range. With m_maxPayload at 4000, a wish for 8000 changes nothing
    // and one for 2000 lowers it; the ACK carries the value that holds.
    if (wantedMax < m_maxPayload) m_maxPayload = wantedMax;
    if (wantedMin > m_minPayload) m_minPayload = wantedMin;
    kHlxTag.info("Payload sizes for " + loggableText(m_loginName) + " are " + std::to_string(m_maxPayload) + "/" +
                 std::to_string(m_minPayload));
    reply("ACK:" + std::to_string(m_maxPayload), st::READ, result);
}

// The common part of the four ICY messages: the value is logged and acknowledged, and has no other
// effect here.
void djProtocolHlx::icySetting(const char* name, stepResult& result) {
    if (!mayGoOn(result)) return;
    const std::string p = payloadText();
    kHlxTag.info(std::string(name) + " for " + loggableText(m_loginName) + " is " + loggableText(p));
    reply("ACK", st::READ, result);
}

void djProtocolHlx::stateICYNAME(int, stepResult& result) {
    debugState("State ICYNAME");
    icySetting("ICYNAME", result);
}
void djProtocolHlx::stateICYGENRE(int, stepResult& result) {
    debugState("ICYGENRE");
    icySetting("ICYGENRE", result);
}
void djProtocolHlx::stateICYURL(int, stepResult& result) {
    debugState("ICYURL");
    icySetting("ICYURL", result);
}
void djProtocolHlx::stateICYPUB(int, stepResult& result) {
    debugState("ICYPUB");
    icySetting("ICYPUB", result);
}

// Acknowledged without effect; this connection goes on as before.
void djProtocolHlx::stateFLUSHCACHEDMETADATA(int, stepResult& result) {
    debugState("State FLUSHCACHEDMETADATA");
    if (!mayGoOn(result)) return;
    (void)payload();
    reply("ACK:Ok", st::READ, result);
}

void djProtocolHlx::stateLISTENERAUTHENTICATION(int, stepResult& result) {
    debugState("State LISTENERAUTHENTICATION");
    if (!mayGoOn(result)) return;
    (void)payload();
    reply("ACK:Ok", st::READ, result);
}

void djProtocolHlx::stateSTANDBY(int, stepResult& result) {
    debugState("State STANDBY");
    if (!mayGoOn(result)) return;
    (void)payload();
    // Audio needs a decoder, and the type for it comes from MSGMIMETYPE, so a standby sent ahead
    // of that ends the connection.
    if (m_managerStreamType.empty()) {
        peerLog().warning("Standby received but no decoder set.");
        reply("NAK:Configuration Error", st::KILL, result);
        return;
    }
    kHlxTag.info("Ready to receive stream");
    reply("ACK:Data transfer mode", st::READ, result);
}

void djProtocolHlx::stateTERMINATE(int, stepResult& result) {
    debugState("State TERMINATE");
    if (!mayGoOn(result)) return;
    (void)payload();
    kHlxTag.info("Terminate received from DJ " + quoted(loggableText(m_loginName)));
    // KILL follows once the ACK is out, so the DJ learns that the request was accepted.
    reply("ACK:Ok", st::KILL, result);
}

void djProtocolHlx::stateFILETRANSFERBEGIN(int, stepResult& result) {
    debugState("State FILETRANSFERBEGIN");
    if (!mayGoOn(result)) return;
    (void)payload();
    kHlxTag.info("FILETRANSFERBEGIN for " + loggableText(m_loginName));
    // A refusal that keeps the connection: the next state is READ, and the DJ may go on
    // broadcasting.
    reply("NAK:DJs may not update intro/backup files", st::READ, result);
}

// Sends no reply, since an answer for each audio frame would hold up the stream. The manager is
// still asked before each frame, so a DJ can be taken off the air between two of them.
void djProtocolHlx::stateDATA(int, stepResult& result) {
    if (!mayGoOn(result)) return;
    const std::string data = payload();
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // A full ring loses the rest of this frame but does not end the connection. The recording
    // still gets the whole frame.
    if (!toDJFifo(bytes, data.size())) peerLog().error("Data arriving too fast. Some has been lost");
    m_archive.write(bytes, data.size());
    m_lastActivity = std::time(nullptr);
    readNext(result);
}

void djProtocolHlx::stateMETADATA(int, stepResult& result) {
    debugState(frameType() == helixon::METADATAXML ? "State METADATAXML" : "State METADATAXMLNEW");
    if (!mayGoOn(result)) return;
    const std::uint16_t type = frameType();
    relayMetadata(payload(), type);
    m_lastActivity = std::time(nullptr);
    readNext(result);
}

// A piece starts with three 16-bit numbers: the id of the metadata, the span (how many pieces) and
// the index, counted from 1. Pieces may come in any order: with span 2, index 2 fills the second
// slot and waits, and index 1 then completes the text. A piece with a bad header is dropped and
// the connection goes on.
void djProtocolHlx::relayMetadata(const std::string& piece, std::uint16_t type) {
    if (piece.size() < helixon::kPieceHeaderBytes) return;
    const std::uint8_t* h = reinterpret_cast<const std::uint8_t*>(piece.data());
    const int id = bigEndian16(h);
    const unsigned span = bigEndian16(h + 2);
    const unsigned index = bigEndian16(h + 4);
    const std::string who = "DJ " + quoted(loggableText(m_loginName));
    // Bounds the resize below, which uses a number sent by the peer.
    if (span == 0 || span > helixon::kMaxPieces) {
        peerLog().error(who + " sent metadata with out of range span " + std::to_string(span));
        return;
    }
    if (index == 0 || index > helixon::kMaxPieces) {
        peerLog().error(who + " sent metadata with out of range index " + std::to_string(index));
        return;
    }
    if (index > span) {
        peerLog().error(who + " sent metadata index value greater than span " + std::to_string(span) + "/" +
                      std::to_string(index));
        return;
    }
    // Another id or span starts a new set, and so does a slot already filled: the pieces stay here
    // after relaying, so the same metadata sent again begins afresh. Incomplete older sets are
    // given up.
    if (m_metadataPieces.size() != span || m_metadataId != id || index > m_metadataPieces.size() ||
        m_metadataPieces[index - 1])
        m_metadataPieces.clear();
    m_metadataId = id;
    // After a clear this makes empty slots; within the same set the size is unchanged and the
    // collected pieces stay.
    m_metadataPieces.resize(span);
    m_metadataPieces[index - 1].reset(new std::string(withoutTrailingNuls(piece.substr(helixon::kPieceHeaderBytes))));
    std::string joined;
    for (const auto& p : m_metadataPieces) {
        // An empty slot means that a piece is still to come, so nothing is relayed yet.
        if (!p) return;
        joined += *p;
    }
    kHlxTag.info("Relaying metadata for DJ " + quoted(loggableText(m_loginName)));
    trackInfo info;
    info.m_xml = uniString::utf8(joined);
    // The flag tells the sink which of the two XML forms the text has.
    if (type == helixon::METADATAXML)
        info.xmlSongFormFlag() = true;
    else
        info.xmlFrameIdFormFlag() = true;
    s_titles->putMetadata(info, activeSource::dj(uniString::utf8(m_loginName)), false);
}

// Clearing the names before logout is fine, because the base class keeps its own copy of the login
// name. The destructor calls this as well, so each step must bear being repeated.
void djProtocolHlx::stateKILL(int, stepResult& result) {
    debugState("State KILL");
    m_state = st::EMPTY;
    m_buffer.clear();
    m_archive.close();
    m_loginName.clear();
    m_loginPassword.clear();
    logout();
    result.setDone();
    m_lastActivity = std::time(nullptr);
}
