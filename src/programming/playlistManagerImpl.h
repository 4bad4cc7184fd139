#pragma once
// Inside of the playlist manager, shared by its source files only.

#include "config/configProviders.h"
#include "programming/calendarDeactivation.h"
#include "programming/playlistEntry.h"
#include "programming/playlistManager.h"
#include "support/sync.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One activation of a registered playlist.
class activePlaylist {
public:
    // Stores the entries and performs the first refill.
    activePlaylist(const uniString::utf8& name, int priority, bool loop, bool shuffle, int calendarId,
                   time_t endTime, const playlistEntryList& entries);

    // Appends one more pass of the entries (shuffled with rand() when asked).
    void refill();
    // " name:... priority:... loop:... shuffle:... id:... stop:..."
    std::string debugInfo() const;

    uniString::utf8 m_name;
    int m_priority;
    bool m_loop;
    bool m_shuffle;
    int m_calendarId;  // -1 master, -2 priority playlist, 1.. calendar event
    time_t m_endTime;  // 0: none
    playlistEntryList m_entries;    // as loaded, in file order
    playlistEntryList m_remaining;  // the play order still to come
};

struct replayGainJob {
    uniString::utf8 m_name;
    int m_priority = 1;
    playlistEntryList m_entries;  // still to analyse
};

// The master file, read once and then copied.
struct playlistLoadCache {
    WEX_namespace::mutex m_lock;
    uniString::utf8 m_path;
    bool m_valid = false;
    playlistEntryList m_entries;
};

class playlistManager::impl {
public:
    typedef uniString::utf8 utf8;
    typedef std::list<std::unique_ptr<activePlaylist>> queue;

    // What one playlist gave for a call.
    enum class takeResult { entry, exhausted, nothingThisCall };

    // Callers hold m_lock.
    // Throws "<operation> There are already ..." for a name that is not
    // registered yet while the registry holds kMaxInstances names.
    void refuseNewNameLocked(const utf8& name, const char* operation) const;
    void registerLocked(const utf8& name, const utf8& path, bool forReplayGain);
    bool activateLocked(int calendarId, const utf8& name, bool loop, int priority, bool shuffle,
                        int durationSeconds, time_t now);
    void deleteLocked(const utf8& name, bool deleteFile);
    void logRegistry() const;
    void logQueue(const std::string& heading) const;

    // Next entry, under m_lock.
    void scanPriorityFolder();
    void advance(playlistEntryResult& result, std::vector<int>& removedIds, std::vector<utf8>& priorityNames);
    takeResult takeNext(activePlaylist& p, playlistEntryResult& result);
    queue::iterator removeQueued(queue::iterator it, std::vector<int>& removedIds,
                                 std::vector<utf8>& priorityNames);

    // Loader, under the cache lock. quiet: no warnings about the file's lines
    // (a file read again and again while it gives no entries).
    void readPlaylistFile(const utf8& path, playlistEntryList& entries, bool quiet = false);

    playlistManager* m_owner = nullptr;
    WEX_namespace::mutex m_lock;
    std::map<utf8, utf8> m_registry;
    playlistLoadCache m_cache;
    utf8 m_masterName;
    queue m_queue;
    std::list<std::unique_ptr<replayGainJob>> m_jobs;
    utf8 m_playlistsDir;
    utf8 m_archiveDir;
    playlistEntryResult m_lastResult;
    // The decode thread's last entry, for upcomingTitlesXml; that thread alone.
    playlistEntryResult m_lastTrack;

    std::atomic<calendarDeactivation*> m_calendar{nullptr};
    bool m_rewriteSource = false;
    djListProvider* m_rewriteDJs = nullptr;
};

// The option nextlookahead, 0 when negative.
int lookaheadLength();
