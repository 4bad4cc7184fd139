/*
 * Sends queued files to the server one frame per call of check, taking turns with the audio. A
 * request enters at the back of m_queue; the head is announced, sent in chunks and moved by
 * finishHead to m_current, from which requeue brings it back after a disconnect. While m_offset is
 * -1 the head is not yet announced; from 0 up it is in transfer and must stay at the front. An
 * entry owns its temporary file until release closes and deletes it.
 */
#include "output/introBackupUpload.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "config/config.h"

namespace {

std::string errorText(const std::string& start, const std::string& name, const char* middle, int error)
{
    return start + name + middle + std::to_string(error);
}

} // namespace

introBackupUpload::introBackupUpload(const logTag& tag, const std::string& prefix) : m_tag(tag), m_prefix(prefix) {}

introBackupUpload::~introBackupUpload()
{
    stackLock guard(m_lock);
    for (entry& e : m_queue) release(e);
    for (auto& c : m_current) release(c.second);
}

const char* specialFileTypeName(int type) noexcept
{
    switch (type) {
    case 0:
        return "backup";
    case 1:
        return "intro";
    default:
        return "unknown";
    }
}

std::string introBackupUpload::typeName(int type)
{
    if (type != 0 && type != 1) throw std::runtime_error("Unknown special file type " + std::to_string(type));
    return specialFileTypeName(type);
}

// Adding at the back leaves a head in transfer where it is, so m_offset and m_length still
// describe the right file.
void introBackupUpload::relay(filePtr file, const uniString::utf8& name, int type)
{
    entry e;
    e.file = std::move(file);
    e.name = name;
    e.type = type;
    stackLock guard(m_lock);
    m_queue.push_back(std::move(e));
}

void introBackupUpload::clear(int type)
{
    // With file left null and name empty, check recognises a clear request and release has nothing
    // to delete.
    entry e;
    e.type = type;
    stackLock guard(m_lock);
    m_queue.push_back(std::move(e));
}

bool introBackupUpload::waiting() const
{
    stackLock guard(m_lock);
    return !m_queue.empty();
}

// Closes the file before deleting it by name. Emptying the name makes a second release of the same
// entry harmless.
void introBackupUpload::release(entry& e)
{
    e.file.reset();
    if (e.name.empty()) return;
    if (g_config.hlxdebug()) m_tag.debug(m_prefix + "Deleting temp file " + e.name.toStdString());
    (void)removeFile(e.name);
    e.name.clear();
}

// Moves the head to m_current, keyed by type. An older entry of that type is released first, so at
// most one temporary file per type stays behind for a reconnection. Clear requests are kept too:
// after one, a reconnection repeats the clear instead of sending the old file.
void introBackupUpload::finishHead()
{
    entry head = std::move(m_queue.front());
    m_queue.pop_front();
    const auto it = m_current.find(head.type);
    if (it != m_current.end()) {
        release(it->second);
        it->second = std::move(head);
    } else {
        const int type = head.type;
        m_current.emplace(type, std::move(head));
    }
    m_offset = -1;
    m_length = -1;
}

// Gives up the head for good: it is deleted and does not enter m_current, so an earlier file of
// that type stays the one to send again. The caller holds m_lock.
void introBackupUpload::dropHead()
{
    if (!m_queue.empty()) {
        release(m_queue.front());
        m_queue.pop_front();
    }
    m_offset = -1;
    m_length = -1;
}

void introBackupUpload::audioTook()
{
    stackLock guard(m_lock);
    m_filesTurn = true;
}

introBackupUpload::step introBackupUpload::check(helixon::sendBuffer& out, int maxPayload)
{
    stackLock guard(m_lock);
    // After a frame this stays false until audioTook or requeue, which keeps a long file from
    // holding up the audio.
    if (!m_filesTurn) return none;
    try {
        if (m_offset < 0) {
            if (m_queue.empty()) return none;
            entry& head = m_queue.front();
            // A type other than 0 or 1 throws here, and the handler below drops the entry.
            const std::string type = typeName(head.type);
            if (!head.file) {
                out.clear();
                helixon::writeTextMessage(out, type + ":0", helixon::FILETRANSFERBEGIN);
                m_tag.info(m_prefix + "Clearing " + type + " file from server.");
                // A clear request is complete once its announcement is written, without waiting
                // for the reply. m_offset is therefore -1 when examineReply runs, and a refusal
                // drops nothing.
                finishHead();
                m_filesTurn = false;
                return announced;
            }
            std::FILE* f = head.file.get();
            const std::string name = head.name.toStdString();
            // A stream that was last written must be flushed or repositioned before it is read;
            // flushing here also brings out a failed write before the file is announced.
            if (std::fflush(f) != 0) throw std::runtime_error(errorText("Attempt to flush file ", name, " caused and error ", errno));
            if (fseeko(f, 0, SEEK_END) != 0)
                throw std::runtime_error(errorText("Attempt to seek file ", name, " to the end caused an error ", errno));
            const off_t length = ftello(f);
            if (length < 0)
                throw std::runtime_error(errorText("Attempt to get file length for file ", name, " failed with error ", errno));
            // An announced length of 0 means "forget your file", so an empty file must not get as
            // far as the announcement.
            if (length == 0) throw std::runtime_error("Length of file " + name + " is zero");
            if (fseeko(f, 0, SEEK_SET) != 0)
                throw std::runtime_error(
                    errorText("Attempt to seek file ", name, " to the beginning caused an error ", errno));
            out.clear();
            helixon::writeTextMessage(out, type + ":" + std::to_string(length), helixon::FILETRANSFERBEGIN);
            // From here the head counts as in transfer: the next turn sends data, and a refusal in
            // examineReply drops it.
            m_offset = 0;
            m_length = length;
            m_tag.info(m_prefix + "Transfering " + type + " file to server. Length=" + std::to_string(length));
            m_filesTurn = false;
            return announced;
        }

        if (m_queue.empty())
            throw std::runtime_error("specialFileCheck Fatal internal error, somehow the special file queue got cleared mid-file");
        entry& head = m_queue.front();
        // The lower bound of 1 keeps the transfer moving even when maxPayload is zero or negative.
        // With a limit of 4096, a file of 10000 bytes goes out as 4096, 4096 and 1808.
        const std::int64_t limit = std::max(1, std::min(maxPayload, static_cast<int>(helixon::kMaxPayload)));
        const std::size_t n = static_cast<std::size_t>(std::min(m_length - m_offset, limit));
        m_chunk.resize(n);
        // The length was measured at the announcement, so a short read means that the file shrank
        // or failed; the transfer is then dropped.
        if (std::fread(m_chunk.data(), 1, n, head.file.get()) != n)
            throw std::runtime_error("I/O error reading from file " + head.name.toStdString());
        out.clear();
        helixon::writeFrame(out, m_chunk.data(), static_cast<std::uint16_t>(n), helixon::FILETRANSFERDATA);
        m_offset += static_cast<std::int64_t>(n);
        if (m_offset >= m_length) {
            // Logged before finishHead, which moves the entry out of the queue and leaves head
            // dangling.
            m_tag.info(m_prefix + typeName(head.type) + " succesfully transfered to server");
            finishHead();
        }
        m_filesTurn = false;
        return data;
    } catch (const std::exception& e) {
        // m_filesTurn stays true on this path, so the next check can start the following request
        // at once.
        dropHead();
        m_tag.error(std::string("specialFileCheck ") + e.what());
    } catch (...) {
        dropHead();
        m_tag.error("specialFileCheck unknown exception");
    }
    return none;
}

void introBackupUpload::examineReply(const std::uint8_t* frame, std::size_t length)
{
    std::string problem;
    try {
        std::vector<std::string> f;
        std::uint16_t type = 0;
        helixon::parseReply(frame, length, f, type);
        if (type != helixon::FILETRANSFERBEGIN)
            problem = "Unexpected message type (" + std::to_string(type) + ") in file transfer response.";
        else if (f[0] == "NAK")
            problem = f.size() >= 2 ? "File transfer failed because " + f[1]
                                    : "Badly formed file transfer NAK response. Needs 2 fields, only 1 received";
        else if (f[0] == "ACK")
            return;
        else
            problem = "Unknown file transfer response [" + f[0] + "]";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // Parsing and logging need no shared state, so the lock is taken only afterwards, for the
    // drop.
    m_tag.error(problem);
    // A refused clear request is finished already; a refused file goes.
    stackLock guard(m_lock);
    if (m_offset >= 0) dropHead();
}

void introBackupUpload::requeue()
{
    stackLock guard(m_lock);
    // Ascending types, each put at the head: the intro ends up first.
    for (auto& c : m_current) m_queue.push_front(std::move(c.second));
    // The entries were moved into the queue, so this frees only empty shells and deletes no
    // temporary file.
    m_current.clear();
    // A head that was in transfer is still queued behind the entries just added; resetting the
    // offset makes check announce it again and rewind it.
    m_offset = -1;
    m_length = -1;
    m_filesTurn = true;
}
