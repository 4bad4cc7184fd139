#pragma once
// Decides which file the decode thread plays next. Keeps the registry of named
// playlists (name -> playlist file), the queue of active playlists by priority
// with the master playlist (option playlistfile) looping at the bottom, takes
// up priority playlists dropped into the playlists folder, and feeds the
// replay-gain calculator.
//
// Threads: the main thread (start-up, calendar, admin API), the decode thread
// (getNextEntry, getUpcomingXML, or the same as its trackSource) and the
// replay-gain calculator (nextReplayGainFile, or the same as its
// replayGainFiles). One lock guards the manager; the load
// cache of the master file has a second one, always taken after it. The
// calendar's lock comes before both: the manager never calls the calendar
// while it holds its own.

#include "audio/trackSource.h"
#include "config/configProviders.h"
#include "metadata/replayGainFiles.h"
#include "programming/playlistEntry.h"
#include "support/uniString.h"

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class calendarDeactivation;

// Non-zero asks for a reload of the master playlist file (SIGUSR1,
// "/loadplaylist"); the next getNextEntry acts on it and sets it back to 0.
extern std::atomic<int> g_reloadPlaylist;

class playlistManager final : public playlistRegistryProvider, public trackSource, public replayGainFiles {
public:
    typedef uniString::utf8 utf8;

    playlistManager();
    // Deletes the queued playlists and the replay-gain jobs. Leaves the
    // configuration's rewrite source as it found it when registerRewriteSource
    // was used.
    ~playlistManager() override;
    playlistManager(const playlistManager&) = delete;
    playlistManager& operator=(const playlistManager&) = delete;

    // --- Start-up (main thread) ---
    // Stores the folders (each gets a final "/"), registers the master file
    // under its base name and activates it (id -1, looping, priority 0, option
    // shuffle). A master file with a media extension is refused with an error
    // line. Throws the loader's error when calculatereplaygain is on and the
    // file cannot be read; other activation failures are logged.
    void init(const utf8& masterFile, const utf8& playlistsDir, const utf8& archiveDir);
    // Adds the configured named playlists; a name already registered keeps its path.
    void registerPlaylists(const std::map<std::string, std::string>& playlists);
    // Where finished calendar playlists are reported; null drops the reports. Not owned.
    void setCalendar(calendarDeactivation* calendar) noexcept;
    // Makes the configuration rewrite read the registry from here, together
    // with the DJ accounts from djs (may be null).
    void registerRewriteSource(djListProvider* djs);

    // --- Registry (main thread) ---
    // Also queues the list's files for the replay-gain calculator when
    // forReplayGain; then the file is loaded first and its errors are thrown.
    void registerPlaylist(const utf8& name, const utf8& path, bool forReplayGain);
    // The same for a list file that an outside client names: the path must
    // resolve (links followed) to an existing file inside the archive or the
    // playlists folder, else "registerPlaylistFile ..." is thrown and nothing
    // is registered, so that no client can have any other file read (or its
    // command lines run) as a playlist.
    // A new name past kMaxInstances playlists is refused too.
    void registerPlaylistFile(const utf8& name, const utf8& path, bool forReplayGain);
    // Writes the entries (files to play, each a line that reads back as that
    // file: see playlistLines::entryLine) as a new list file in the archive
    // folder and registers it under name. Throws "writePlaylist ..." for a
    // name that is empty or holds "/", "\", ".." or NUL, for an entry that
    // begins "#!", holds CR, LF or NUL or no line can hold (the entry named by
    // its index from 0, as the admin API numbers them), and for a new name
    // past kMaxInstances playlists (nothing is written then); "could not open
    // file <path> for writing" and "error writing to file <path>" for file
    // failures.
    void writePlaylist(const utf8& name, const std::vector<utf8>& lines, bool forReplayGain);
    // Unregisters; with deleteFile also removes the file, but only when it lies
    // in the archive or the playlists folder (else a warning). A queued
    // playlist of that name goes on playing. Throws "You cannot delete the
    // main playlist" and "<name> not found".
    void deletePlaylist(const utf8& name, bool deleteFile);
    // The entries of a registered playlist's file; throws "<name> not found"
    // or the loader's error.
    void getPlaylistEntries(const utf8& name, playlistEntryList& entries);
    // Every (name, path) in name order, the playing playlist's name (empty
    // when none) and the master name.
    void listPlaylists(std::vector<std::pair<utf8, utf8>>& playlists, utf8& current, utf8& master);
    // The playing playlist's name and registered path, the file handed out
    // last and the first entry of its look-ahead (each empty when none).
    void getStatus(utf8& currentName, utf8& currentPath, utf8& currentFile, utf8& nextFile);
    // A copy of the registry, for the configuration rewrite.
    std::map<std::string, std::string> getRegisteredPlaylists() override;

    // --- Queue (calendar, main thread) ---
    // Queues a registered playlist before every one of lower or equal
    // priority; a new master (id -1) replaces the old. durationSeconds 0: no
    // end. False, with an error line, when the name is not registered or its
    // file cannot be loaded; nothing is queued then.
    bool activatePlaylist(int calendarId, const utf8& name, bool loop, int priority, bool shuffle,
                          int durationSeconds, time_t now);
    // Drops the first queued playlist of that calendar id (an info line when none).
    void deactivatePlaylist(int calendarId);

    // Reads a playlist file into the empty list (plain lists and PLS, with
    // globbing of paths); the master file is read once and then served from
    // memory until a reload. Throws "no playlist file found <path>".
    void loadPlaylistFile(const utf8& path, playlistEntryList& entries);

    // --- Decode thread ---
    // Applies a pending reload, takes up a priority playlist, drops expired
    // and exhausted playlists and returns the next entry with its look-ahead
    // (an empty entry when nothing can be played). Runs command entries, for
    // at most 10 seconds each, whose failures are thrown.
    playlistEntryResult getNextEntry();
    // The <extension> XML of the entry's and the look-ahead's titles. Loads
    // their tags (the result's entries are changed). No lock.
    utf8 getUpcomingXML(playlistEntryResult& result);
    // The same as the decode thread's trackSource: getNextEntry's path, and
    // getUpcomingXML of that result, which is kept between the two calls.
    utf8 nextTrack() override;
    utf8 upcomingTitlesXml() override;
    // Asks for a reload of the master file, as g_reloadPlaylist does.
    void reload() override;
    // Queues the master playlist again, as a reload does, once its file gives
    // entries; quiet until then.
    void rereadEmpty() override;

    // --- Replay-gain calculator ---
    // The next file to analyse (empty path: none).
    playlistEntry nextReplayGainFile();
    // Its path, for the calculator's replayGainFiles.
    utf8 nextReplayGainPath() override;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// The one playlist manager, created and deleted by the main body.
extern playlistManager* g_playlistManager;
