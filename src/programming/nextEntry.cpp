// What the playlist manager hands the audio threads: the next entry with its
// look-ahead, the XML of upcoming titles, and the replay-gain calculator's files.

#include "config/config.h"
#include "metadata/displayTitle.h"
#include "programming/playlistFiles.h"
#include "programming/playlistLog.h"
#include "programming/playlistManagerImpl.h"
#include "programming/remoteApp.h"
#include "support/fileUtils.h"
#include "support/thread.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <stdexcept>
#include <string>

using uniString::utf8;

namespace {

std::string str(const utf8& s) { return s.toStdString(); }

// The command's output lines, trimmed, without the empty ones.
std::vector<std::string> outputLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type lf = output.find('\n', start);
        std::string piece = output.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        std::string::size_type b = 0, e = piece.size();
        while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
        // Blank lines must go because takeNext compares the number of lines with the look-ahead
        // length. The output " a.mp3\r\n\nb.mp3" gives "a.mp3" and "b.mp3"; the last line needs no
        // line feed.
        if (e > b) lines.push_back(piece.substr(b, e - b));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

utf8 entryTitle(const playlistEntry& e)
{
    const metadata& tags = e.tags();
    if (!tags.noTitle() && g_config.usemetadata())
        return utf8(formatDisplayTitle(str(tags.getText(metadata::TPE1())), str(tags.getText(metadata::TALB())),
                                       str(tags.getText(metadata::TIT2())), std::string(), std::string()));
    return metadata::filenameToTitle(e.path(), utf8(g_config.metadatapattern()));
}

void closeDir(DIR* d)
{
    if (d) closedir(d);
}

} // namespace

// ---------------------------------------------------------------- one playlist

playlistManager::impl::takeResult playlistManager::impl::takeNext(activePlaylist& p, playlistEntryResult& result)
{
    // Pops entries until one gives something to play, then fills the look-ahead from the command's
    // own output or from the playlist. Entries taken from the playlist are copied, not popped, so
    // they are still there for later calls, and commands among them are passed on without being
    // run.
    const int lookahead = lookaheadLength();
    const std::size_t L = static_cast<std::size_t>(lookahead);
    bool lookaheadFromPlaylist = true;
    // Command entries that gave nothing, in a row: a looping list made only of
    // such entries would otherwise refill and rerun them for ever. (A list
    // that does not loop simply runs out.)
    std::size_t fruitless = 0;

    for (;;) {
        result.clear();
        // A looping list should still have L entries after the pop below, so it is refilled at L
        // or fewer: with a look-ahead of 2, at 2 left but not at 3.
        if (p.m_remaining.size() <= L && p.m_loop) p.refill();
        if (p.m_remaining.empty()) break;

        playlistEntry e = p.m_remaining.front();
        // Popped before the command runs, so if runRemoteApp throws, the next call starts with the
        // entry after it.
        p.m_remaining.pop_front();
        if (!e.isCommand()) {
            result.m_entry = e;
            break;
        }

        // The "#!" is cut off and the look-ahead length becomes the last argument: "#!next.sh"
        // with 2 runs "next.sh 2".
        const std::string command = str(e.path()).substr(2) + " " + std::to_string(lookahead);
        const std::vector<std::string> lines = outputLines(str(runRemoteApp(utf8(command))));
        if (lines.empty()) {
            // In a looping list of three entries, the third empty answer within one call gives up;
            // advance then keeps the list queued and tries the next one.
            if (p.m_loop && ++fruitless >= p.m_entries.size()) return takeResult::nothingThisCall;
            continue;
        }
        result.m_entry = playlistEntry(utf8(lines[0]));
        // A command's look-ahead counts only when complete: for a length of 2 it must print three
        // lines. With any other number the first line is still played, the rest is dropped and the
        // playlist supplies the look-ahead.
        if (lines.size() - 1 == L) {
            for (std::size_t i = 1; i < lines.size(); ++i) result.addNext(playlistEntry(utf8(lines[i])), lookahead);
            lookaheadFromPlaylist = false;
        }
        break;
    }

    if (lookaheadFromPlaylist) {
        if (p.m_remaining.size() < L && p.m_loop) p.refill();
        const std::size_t n = std::min(L, p.m_remaining.size());
        for (std::size_t i = 0; i < n; ++i) result.addNext(p.m_remaining[i], lookahead);
    }
    // The first test also keeps front() off an empty vector, since with a look-ahead of 0 both
    // sizes are 0.
    if (lookahead >= 1 && result.m_upcoming.size() == L) result.m_soon = result.m_upcoming.front();
    return result.m_entry.empty() ? takeResult::exhausted : takeResult::entry;
}

// ---------------------------------------------------------------- the queue

playlistManager::impl::queue::iterator playlistManager::impl::removeQueued(queue::iterator it,
                                                                          std::vector<int>& removedIds,
                                                                          std::vector<utf8>& priorityNames)
{
    // The playlist is read before the erase, because p refers to what is being removed. Ids and
    // names are only collected here; getNextEntry acts on them after the queue walk.
    const activePlaylist& p = **it;
    removedIds.push_back(p.m_calendarId);
    if (p.m_calendarId == -2) priorityNames.push_back(p.m_name);
    kPlaylistTag.info("Deactivating playlist=" + str(p.m_name) +
                      " id=" + std::to_string(p.m_calendarId));
    return m_queue.erase(it);
}

// Walks the queue from the front until a playlist yields an entry, dropping expired and exhausted
// ones on the way. If none yields, result stays empty. The two lists are filled as it goes, so
// they hold every removal even when takeNext throws.
void playlistManager::impl::advance(playlistEntryResult& result, std::vector<int>& removedIds,
                                    std::vector<utf8>& priorityNames)
{
    result.clear();
    const time_t now = time(nullptr);
    auto it = m_queue.begin();
    while (it != m_queue.end() && result.m_entry.empty()) {
        activePlaylist& p = **it;
        // An end time of 0 means no end. The comparison is strict: a list ending at 1000 can still
        // play at 1000 and is removed at 1001.
        if (p.m_endTime != 0 && p.m_endTime < now) {
            it = removeQueued(it, removedIds, priorityNames);
            continue;
        }
        const takeResult r = takeNext(p, result);
        if (r == takeResult::entry) break;
        if (r == takeResult::exhausted) {
            it = removeQueued(it, removedIds, priorityNames);
            continue;
        }
        // Nothing from its commands this time: it stays queued, the next one plays.
        result.clear();
        ++it;
    }
}

// ---------------------------------------------------------------- priority folder

void playlistManager::impl::scanPriorityFolder()
{
    int next = 0;
    // Finds the first list that still has something to give. If that is a priority list (-2), the
    // folder is left alone, so further files wait there until it has run out.
    for (const auto& p : m_queue)
        if (!p->m_remaining.empty() || p->m_loop) {
            next = p->m_calendarId;
            break;
        }
    if (next == -2) return;

    const std::string dir = str(m_playlistsDir);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        playlistLog::debug("Playlist Directory (" + dir + ") does not exist");
        return;
    }
    std::string found;
    while (dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        if (name.find(".lst") != std::string::npos) {
            found = name;
            break;
        }
    }
    closeDir(d);
    if (found.empty()) return;

    const std::string source = dir + found;
    const std::string target = str(m_archiveDir) + found;
    playlistLog::debug("Priority playlist found - " + source);
    std::string why;
    // Moved before it is registered, so the registry gets the archive path and the next scan does
    // not find the same file again.
    if (!movePlaylistFile(source, target, why)) {
        // Never install what may be an older file of that name in the archive.
        kPlaylistTag.error("Could not move priority playlist " + source +
                           " into the archive because " + why);
        return;
    }
    try {
        playlistLog::debug("Installing priority playlist " + target);
        const utf8 name(str(stripExtension(utf8(found))) + "_" + std::to_string(std::rand()));
        registerLocked(name, utf8(target), g_config.calculatereplaygain());
        // The id -2 ties the steps together: it holds off further scans while this list comes
        // first, and makes removeQueued collect the name that getNextEntry then unregisters.
        activateLocked(-2, name, false, 101, false, 0, time(nullptr));
    } catch (const std::exception& e) {
        kPlaylistTag.error(e.what());
    }
}

// ---------------------------------------------------------------- decode thread

playlistEntryResult playlistManager::getNextEntry()
{
    playlistEntryResult result;
    std::vector<int> removedIds;
    std::exception_ptr failure;
    {
        stackLock guard(m_impl->m_lock);
        // Taken before acting, so a request made meanwhile waits for the next call.
        if (g_reloadPlaylist.exchange(0) != 0) {
            {
                // With a valid cache, loadPlaylistFile would hand back the master's old entries.
                // This lock is released before the activation because loadPlaylistFile takes it
                // itself.
                stackLock cacheGuard(m_impl->m_cache.m_lock);
                m_impl->m_cache.m_valid = false;
            }
            m_impl->activateLocked(-1, m_impl->m_masterName, true, 0, g_config.shuffle() != 0, 0, time(nullptr));
        }
        m_impl->scanPriorityFolder();

        std::vector<utf8> priorityNames;
        try {
            m_impl->advance(result, removedIds, priorityNames);
        } catch (...) {
            // A failing command entry; what was removed before it is still settled.
            failure = std::current_exception();
        }
        for (const utf8& name : priorityNames) {
            try {
                m_impl->deleteLocked(name, false);
            } catch (const std::exception& e) {
                kPlaylistTag.error("Error unregistering priority playlist " + str(name) +
                                   " because " + e.what());
            }
        }
        if (!failure) m_impl->m_lastResult = result;
    }
    // The calendar is told after m_lock is released, so its code does not run under the playlist
    // lock.
    if (calendarDeactivation* c = m_impl->m_calendar.load())
        for (const int id : removedIds) c->deactivateByID(id);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Changes result: load stores the tags in its entries, so a second call for the same result does
// not read a loaded file again. A load that throws skips the remaining loads, but the XML is still
// written.
utf8 playlistManager::getUpcomingXML(playlistEntryResult& result)
{
    const int lookahead = lookaheadLength();
    try {
        result.m_entry.load();
        for (playlistEntry& e : result.m_upcoming) e.load();
        // m_soon was copied from the look-ahead before anything was loaded, so it needs a load of
        // its own.
        if (!result.m_soon.empty()) result.m_soon.load();
    } catch (const std::exception& e) {
        logText::warning(std::string("Could not load metadata because ") + e.what());
    }

    utf8 xml("<extension>\n");
    xml += "\t<title seq=\"1\">" + uniString::escapeXML(entryTitle(result.m_entry)) + "</title>\n";
    if (lookahead >= 1) {
        int seq = 2;
        for (const playlistEntry& e : result.m_upcoming) {
            if (e.empty()) continue;
            xml += "\t<title seq=\"" + std::to_string(seq++) + "\">" + uniString::escapeXML(entryTitle(e)) +
                   "</title>\n";
        }
        if (!result.m_soon.empty()) xml += "\t<soon>" + uniString::escapeXML(entryTitle(result.m_soon)) + "</soon>\n";
    }
    xml += "</extension>\n";
    return xml;
}

// ---------------------------------------------------------------- replay gain

playlistEntry playlistManager::nextReplayGainFile()
{
    stackLock guard(m_impl->m_lock);
    auto& jobs = m_impl->m_jobs;
    playlistEntry file;
    // A finished job is removed on the call after its last file: a job of two files answers two
    // calls, and the third drops it and moves on to the next job. An empty entry comes back when
    // no job has files left.
    while (!jobs.empty()) {
        replayGainJob& job = *jobs.front();
        if (job.m_entries.empty()) {
            kPlaylistTag.info("Deactivating playlist for replay gain " + str(job.m_name));
            jobs.pop_front();
            continue;
        }
        file = job.m_entries.front();
        job.m_entries.pop_front();
        break;
    }
    return file;
}

utf8 playlistManager::nextReplayGainPath() { return nextReplayGainFile().path(); }

utf8 playlistManager::nextTrack()
{
    // Decode thread only, like the result it keeps for upcomingTitlesXml.
    m_impl->m_lastTrack = playlistEntryResult();
    // The old track is cleared first, so that if getNextEntry throws, upcomingTitlesXml does not
    // describe the track before.
    m_impl->m_lastTrack = getNextEntry();
    return m_impl->m_lastTrack.m_entry.path();
}

utf8 playlistManager::upcomingTitlesXml() { return getUpcomingXML(m_impl->m_lastTrack); }

void playlistManager::reload() { g_reloadPlaylist.store(1); }

// Brings the master list back when it has left the queue and its file now holds entries. Without a
// master name, a registered file or any entry in it, nothing changes.
void playlistManager::rereadEmpty()
{
    stackLock guard(m_impl->m_lock);
    impl& d = *m_impl;
    if (d.m_masterName.empty()) return;
    for (const auto& p : d.m_queue)
        if (p->m_calendarId == -1) return;  // queued: what it gives is not a matter of its file
    const auto r = d.m_registry.find(d.m_masterName);
    if (r == d.m_registry.end()) return;
    playlistEntryList entries;
    try {
        // Lock order is m_lock, then the cache lock, as in getNextEntry. The block ends before the
        // activation, which frees the cache lock.
        stackLock cacheGuard(d.m_cache.m_lock);
        d.readPlaylistFile(r->second, entries, true);
        if (entries.empty()) return;
        d.m_cache.m_valid = false;
    } catch (const std::exception&) {
        return;  // not there (yet): said once, when it first failed
    }
    (void)d.activateLocked(-1, d.m_masterName, true, 0, g_config.shuffle() != 0, 0, time(nullptr));
}
