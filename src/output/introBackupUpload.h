#pragma once
// The intro and backup files of one version-2.1 broadcaster: the requests
// not yet completed (files to upload, or "forget your file" requests), oldest
// first, and per type the last one the server took, kept with its open
// temporary file so that it can be sent again after a reconnection.
//
// The converter's thread queues requests; the broadcaster's thread runs the
// check between its audio frames and examines the server's replies. Every
// member takes the object's own lock.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "output/helixonFrame.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/sync.h"
#include "support/uniString.h"

// "backup" (type 0), "intro" (type 1), or "unknown".
const char* specialFileTypeName(int type) noexcept;

class introBackupUpload {
public:
    // What the check queued in the send buffer.
    enum step {
        none,       // nothing: the audio goes on
        announced,  // a FILETRANSFERBEGIN, whose reply is to be read and examined
        data,       // a FILETRANSFERDATA frame, which gets no reply
    };

    // The broadcaster's tag and its number with a blank, for the log lines;
    // the tag must outlive this object.
    introBackupUpload(const logTag& tag, const std::string& prefix);
    // Releases every file: queued, in transfer and taken by the server.
    ~introBackupUpload();
    introBackupUpload(const introBackupUpload&) = delete;
    introBackupUpload& operator=(const introBackupUpload&) = delete;

    // "backup" for 0, "intro" for 1; anything else throws "Unknown special
    // file type <n>".
    static std::string typeName(int type);

    // Queues a file: from now on this object owns the open file and the
    // temporary file at name. Type 0 backup, 1 intro.
    void relay(filePtr file, const uniString::utf8& name, int type);
    // Queues a request that the server forget its file of that type.
    void clear(int type);
    // Requests wait (in transfer or not yet started).
    bool waiting() const;

    // The broadcaster's thread, with an empty send buffer: on the files'
    // turn, writes the next frame of the head request into out (which it
    // clears first) and says which. A file that cannot be read is released
    // with an error line, and the check gives none. After a frame, the next
    // turn is the audio's, until audioTook is called.
    step check(helixon::sendBuffer& out, int maxPayload);
    // An audio frame went out, or there was none to send: the files have
    // the next turn.
    void audioTook();

    // The server's reply to an announcement (a whole frame). A refusal or a
    // malformed reply is logged and costs only the file announced.
    void examineReply(const std::uint8_t* frame, std::size_t length);

    // After a disconnect: every file the server had taken goes back to the
    // head of the queue (the intro first, then the backup, then the older
    // requests), and a transfer in progress starts again from its beginning.
    void requeue();

private:
    struct entry {
        filePtr file;           // null for a clear request
        uniString::utf8 name;   // the temporary file; empty for a clear request
        int type = 0;
    };

    void release(entry& e);
    // Caller holds m_lock.
    void finishHead();
    void dropHead();

    const logTag& m_tag;
    const std::string m_prefix;
    mutable WEX_namespace::mutex m_lock;  // guards everything below
    std::deque<entry> m_queue;
    std::map<int, entry> m_current;
    std::int64_t m_offset = -1;  // bytes of the head file sent; -1 while no transfer runs
    std::int64_t m_length = -1;  // the head file's length while it is transferred
    bool m_filesTurn = true;
    std::vector<std::uint8_t> m_chunk;
};
