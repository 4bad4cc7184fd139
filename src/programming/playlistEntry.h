#pragma once
// One item of a playlist and what the decode thread is handed for each track.
// Plain values: nothing points into another structure, copies are independent
// and cross threads by value. No lock of their own.

#include "metadata/metadata.h"
#include "support/uniString.h"

#include <cstdint>
#include <deque>
#include <vector>

class playlistEntry {
public:
    playlistEntry() = default;
    // A file path, a glob match, or a whole command line beginning "#!".
    explicit playlistEntry(const uniString::utf8& path) : m_path(path) {}

    const uniString::utf8& path() const noexcept { return m_path; }
    bool empty() const noexcept { return m_path.empty(); }
    // The path is a command line ("#!" and the command).
    bool isCommand() const noexcept;

    bool loaded() const noexcept { return m_loaded; }
    const metadata& tags() const noexcept { return m_metadata; }
    std::int64_t length() const noexcept { return m_length; }
    double seconds() const noexcept { return m_seconds; }

    // Reads the file's tags, length and duration once through the decoder the
    // factory makes for the path's extension. Throws std::runtime_error
    // "could not open file <path>", "There is no decoder registered for
    // <path>", or what the decoder's header read throws; the entry then stays
    // not loaded. Blocks on file reads.
    void load();
    // Forgets what load read; reset keeps the path, clear empties it too.
    void reset() noexcept;
    void clear() noexcept;

private:
    uniString::utf8 m_path;
    bool m_loaded = false;
    metadata m_metadata;
    std::int64_t m_length = 0;
    double m_seconds = 0.0;
};

// Appended at the back, taken from the front.
typedef std::deque<playlistEntry> playlistEntryList;

// The next track with the entries that follow it.
class playlistEntryResult {
public:
    // Empties the entry, the look-ahead and soon.
    void clear() noexcept;
    // Appends to the look-ahead; throws std::logic_error "addNext look ahead
    // list too large adding <path>" when it would then hold more than
    // lookahead entries.
    void addNext(const playlistEntry& e, int lookahead);

    playlistEntry m_entry;                  // empty path: nothing to play
    std::vector<playlistEntry> m_upcoming;  // at most nextlookahead entries
    playlistEntry m_soon;  // the first upcoming one when the look-ahead is full, else empty
};
