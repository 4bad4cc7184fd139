// The playlist manager's registry, start-up, activation and queue.

#include "programming/playlistManager.h"

#include "config/config.h"
#include "programming/playlistFiles.h"
#include "programming/playlistLines.h"
#include "programming/playlistLog.h"
#include "programming/playlistManagerImpl.h"
#include "support/fileReplace.h"
#include "support/fileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using uniString::utf8;

std::atomic<int> g_reloadPlaylist{0};
playlistManager* g_playlistManager = nullptr;

namespace {

std::string str(const utf8& s) { return s.toStdString(); }
const char* flag(bool b) { return b ? "1" : "0"; }

// The match is exact, so an extension counts only in lower case and without its dot: "mp3"
// matches, ".mp3" does not.
bool isMediaExtension(const std::string& ext)
{
    static const char* const kMedia[] = {"mp3", "mpeg", "wav", "flac", "ogg", "aac", "aacp"};
    for (const char* m : kMedia)
        if (ext == m) return true;
    return false;
}

// An empty folder stays empty, since adding a slash would turn it into the root folder. "lists"
// becomes "lists/" and "lists/" is left alone, so callers can append a file name directly.
std::string withSlash(const std::string& dir)
{
    return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

// The file name without folder and extension.
std::string baseName(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return str(stripExtension(utf8(name)));
}

// The file writePlaylist made for the name: archive + name + "_" + digits + ".lst".
bool isWrittenListOf(const std::string& path, const std::string& archive, const std::string& name)
{
    const std::string head = archive + name + "_";
    const std::string tail = ".lst";
    // The size test demands at least one character between head and tail and keeps the two from
    // overlapping. It also turns away the empty path that writePlaylist passes for a name not
    // registered yet.
    if (path.size() <= head.size() + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // With archive "/a/" and name "x", "/a/x_12.lst" leaves "12" and is accepted, while
    // "/a/x_y_12.lst" leaves "y_12" and is refused, because it belongs to the list "x_y". lstat
    // does not follow links, so a symbolic link of a fitting name is refused as well.
    const std::string digits = path.substr(head.size(), path.size() - head.size() - tail.size());
    struct stat st;
    return digits.find_first_not_of("0123456789") == std::string::npos && ::lstat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

// The name becomes part of a file name in the archive folder, so anything that could lead the path
// elsewhere is refused. The message stops at the first NUL.
void refuseName(const utf8& name)
{
    const std::string n = str(name);
    if (n.empty() || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
        n.find("..") != std::string::npos || n.find('\0') != std::string::npos)
        throw std::runtime_error("writePlaylist The playlist name `" + n.substr(0, n.find('\0')) +
                                 "' cannot be used as a file name");
}

// A "#!" at the start once byte-order marks and blanks are taken off: the
// loader reads none of these as a command today, but none is a file name either.
bool commandAfterBlanks(const std::string& line)
{
    // Marks and blanks may come in any order and number, so the loop takes off one at a time until
    // neither is left. p never passes the end of the line, which compare needs in order not to
    // throw; an empty line simply yields false.
    std::string::size_type p = 0;
    for (;;) {
        if (line.compare(p, 3, "\xEF\xBB\xBF") == 0)
            p += 3;
        else if (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
            ++p;
        else
            break;
    }
    return line.compare(p, 2, "#!") == 0;
}

// Each entry becomes the line the loader reads back as that one file. The
// loader would run a command entry in any of its forms, so none is written.
std::vector<std::string> playlistFileLines(const std::vector<utf8>& entries, const std::string& root)
{
    // One reader takes all the lines in file order, as it would when loading the finished file, so
    // whatever state it carries from line to line is part of the check.
    playlistLines asLoaded(false);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string l = str(entries[i]);
        const std::string entry = "writePlaylist Entry " + std::to_string(i);
        // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
        // string would end before it. A line break inside an entry would split it into two lines
        // of the file.
        if (commandAfterBlanks(l) || l.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error(entry + " is a command line or holds a line break or NUL; it cannot be written");
        std::string why;
        // entryLine reports a refusal through why, which stays empty on success. It is told which
        // entry comes first in the file.
        const std::string line = playlistLines::entryLine(l, root, i == 0, why);
        if (!why.empty()) throw std::runtime_error(entry + " " + why);
        // What the loader will make of it, checked by the loader's own rules.
        const playlistLines::line read = asLoaded.next(line);
        if (read.m_kind != playlistLines::kind::path || read.m_text != line)
            throw std::runtime_error(entry + " cannot be written as a line that reads back as that file");
        out.push_back(line);
    }
    return out;
}

} // namespace

int lookaheadLength()
{
    const int l = g_config.nextlookahead();
    return l < 0 ? 0 : l;
}

// ---------------------------------------------------------------- activePlaylist

activePlaylist::activePlaylist(const utf8& name, int priority, bool loop, bool shuffle, int calendarId,
                               time_t endTime, const playlistEntryList& entries)
    : m_name(name), m_priority(priority), m_loop(loop), m_shuffle(shuffle), m_calendarId(calendarId),
      m_endTime(endTime), m_entries(entries)
{
    refill();
}

// New passes go behind whatever is still in m_remaining, so a refill before the list runs dry does
// not disturb the order already set.
void activePlaylist::refill()
{
    // Works on a copy, so that m_entries keeps the file order for later passes.
    playlistEntryList pass = m_entries;
    // Entry i is swapped with a random one from 0 to i, itself included, which lets it stay in
    // place. With three entries, i=1 picks from 0..1 and i=2 from 0..2. Lists of no or one entry
    // skip the loop.
    if (m_shuffle)
        for (std::size_t i = 1; i < pass.size(); ++i)
            std::swap(pass[i], pass[static_cast<std::size_t>(std::rand()) % (i + 1)]);
    for (playlistEntry& e : pass) m_remaining.push_back(std::move(e));
}

// A failure while the text is built comes back as text, so that a debug line cannot make an
// activation fail.
std::string activePlaylist::debugInfo() const
{
    try {
        return " name:" + str(m_name) + " priority:" + std::to_string(m_priority) + " loop:" + flag(m_loop) +
               " shuffle:" + flag(m_shuffle) + " id:" + std::to_string(m_calendarId) +
               " stop:" + std::to_string(static_cast<long long>(m_endTime));
    } catch (const std::exception& e) {
        return std::string("debugInfo") + " error " + e.what();
    }
}

// ---------------------------------------------------------------- impl helpers

void playlistManager::impl::logRegistry() const
{
    // Leaves before the text is built, which would otherwise cost a walk through the registry at
    // each change.
    if (!playlistLog::debugEnabled()) return;
    std::string text = "Playlist registry\n";
    for (const auto& r : m_registry) text += "name:" + str(r.first) + " path:" + str(r.second) + "\n";
    playlistLog::debug(text);
}

// The lines appear in queue order, the playing playlist first.
void playlistManager::impl::logQueue(const std::string& heading) const
{
    if (!playlistLog::debugEnabled()) return;
    std::string text = heading + "\n";
    for (const auto& p : m_queue) text += p->debugInfo() + "\n";
    playlistLog::debug(text);
}

void playlistManager::impl::registerLocked(const utf8& name, const utf8& path, bool forReplayGain)
{
    playlistLog::debug("Registering playlist " + str(name) + ":" + str(path) + " : " +
                       flag(forReplayGain));
    // The load comes before any change to m_jobs or m_registry. If it throws, the error reaches
    // the caller and the name stays as it was.
    if (forReplayGain) {
        std::unique_ptr<replayGainJob> job(new replayGainJob);
        job->m_name = name;
        m_owner->loadPlaylistFile(path, job->m_entries);
        // Jobs are kept by falling priority, and a new one goes before its equals. The priority
        // set here is the default 1, so among such jobs the latest registered comes first.
        auto it = m_jobs.begin();
        while (it != m_jobs.end() && (*it)->m_priority > job->m_priority) ++it;
        m_jobs.insert(it, std::move(job));
    }
    // Assignment, not insert: a name registered again gets the new path. Playlists of that name
    // already queued keep the entries they loaded.
    m_registry[name] = path;
    logRegistry();
}

// A name already registered passes even when the registry is full, since replacing its path adds
// no entry.
void playlistManager::impl::refuseNewNameLocked(const utf8& name, const char* operation) const
{
    // The configuration file holds no more: one past them would be lost at the restart.
    if (m_registry.size() >= kMaxInstances && m_registry.count(name) == 0)
        throw std::runtime_error(std::string(operation) + " There are already " + std::to_string(kMaxInstances) +
                                 " named playlists, the most the configuration file holds");
}

// The lookup, the load and the new activePlaylist all come before the first change to the queue,
// so a playlist that cannot be loaded leaves the queue untouched. Exceptions end here as an error
// line and false.
bool playlistManager::impl::activateLocked(int calendarId, const utf8& name, bool loop, int priority,
                                           bool shuffle, int durationSeconds, time_t now)
{
    playlistLog::debug("Activating playlist=" + str(name) + " id=" +
                       std::to_string(calendarId) + " loop=" + flag(loop) + " prior=" + std::to_string(priority) +
                       " shuffle=" + flag(shuffle) + " dur=" + std::to_string(durationSeconds) +
                       " curt=" + std::to_string(static_cast<long long>(now)));
    try {
        const auto r = m_registry.find(name);
        if (r == m_registry.end())
            throw std::runtime_error("not registered (make sure to use the symbolic name for the playlist "
                                     "(playlistfilename_XX for the playlist)");
        playlistEntryList entries;
        m_owner->loadPlaylistFile(r->second, entries);
        // The end is an absolute time: now 1000 with a duration of 300 gives 1300. Zero is kept as
        // the mark for no end.
        const time_t endTime = durationSeconds != 0 ? now + durationSeconds : 0;
        std::unique_ptr<activePlaylist> p(
            new activePlaylist(name, priority, loop, shuffle, calendarId, endTime, entries));

        // The old master goes only now that its successor is loaded, so a failed reload leaves it
        // playing. Other calendar ids are not looked up here, and the same id may be queued more
        // than once.
        if (calendarId == -1)
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
                if ((*it)->m_calendarId == -1) {
                    // The erase invalidates the loop's iterator, so the break must follow at once.
                    m_queue.erase(it);
                    break;
                }
        // Keeps the queue sorted by falling priority, with the front as the one that plays. In a
        // queue of 5, 3, 0 a new 3 lands between the 5 and the older 3, so the newest of equal
        // priority plays first.
        auto it = m_queue.begin();
        while (it != m_queue.end() && (*it)->m_priority > priority) ++it;
        m_queue.insert(it, std::move(p));
        logQueue("Playlist queue:");
        return true;
    } catch (const std::exception& e) {
        kPlaylistTag.error("Could not activate playlist `" + str(name) + "' because " +
                           e.what());
    } catch (...) {
        kPlaylistTag.error("Could not activate playlist `" + str(name) +
                           "' because of an unknown exception");
    }
    return false;
}

// Both refusals come before the first change, so a thrown error means that registry, file and jobs
// are as before. The queue is not touched.
void playlistManager::impl::deleteLocked(const utf8& name, bool deleteFile)
{
    if (name == m_masterName) throw std::runtime_error("You cannot delete the main playlist");
    const auto r = m_registry.find(name);
    if (r == m_registry.end()) throw std::runtime_error(str(name) + " not found");
    playlistLog::debug("Deleting playlist " + str(name) + " : " + flag(deleteFile));

    // The path is copied first because the erase invalidates r, and the file check below still
    // needs it.
    const std::string path = str(r->second);
    m_registry.erase(r);
    // The name is already unregistered here, so a file outside both folders costs only a warning
    // and the deletion still counts as done.
    if (deleteFile) {
        // A registered path may name any file; only list files in our own folders go.
        if (realPathInside(path, str(m_archiveDir)) || realPathInside(path, str(m_playlistsDir)))
            removeFile(utf8(path));
        else
            kPlaylistTag.warning("Not deleting the file of playlist `" + str(name) +
                                 "' because " + path + " is not in the archive or playlists folder");
    }

    // The list may never have been registered for replay gain, so finding no job is a normal
    // outcome and gives an info line rather than an error.
    auto job = m_jobs.begin();
    while (job != m_jobs.end() && (*job)->m_name != name) ++job;
    if (job != m_jobs.end()) {
        m_jobs.erase(job);
        kPlaylistTag.info("Deactivating playlist for replay gain " + str(name));
    } else {
        kPlaylistTag.info("Could not deactivate playlist for replay gain " + str(name) +
                          ". It was not found.");
    }
    logRegistry();
}

// ---------------------------------------------------------------- playlistManager

playlistManager::playlistManager() : m_impl(new impl)
{
    m_impl->m_owner = this;
}

playlistManager::~playlistManager()
{
    // The configuration holds a pointer to this manager, which must not outlive it. The DJ source
    // is handed over again because setRewriteSources sets both at once.
    if (m_impl->m_rewriteSource) g_config.setRewriteSources(m_impl->m_rewriteDJs, nullptr);
}

void playlistManager::setCalendar(calendarDeactivation* calendar) noexcept
{
    // The pointer is atomic, so this needs no m_lock.
    m_impl->m_calendar.store(calendar);
}

void playlistManager::registerRewriteSource(djListProvider* djs)
{
    // Both values are remembered for the destructor, which withdraws the manager but leaves the DJ
    // source in place.
    m_impl->m_rewriteSource = true;
    m_impl->m_rewriteDJs = djs;
    g_config.setRewriteSources(djs, this);
}

void playlistManager::init(const utf8& masterFile, const utf8& playlistsDir, const utf8& archiveDir)
{
    stackLock guard(m_impl->m_lock);
    m_impl->m_playlistsDir = playlistsDir;
    m_impl->m_archiveDir = archiveDir;
    {
        // Taken while m_lock is held, in the manager's fixed lock order. The inner scope releases
        // it before the calls below load the master file, since the loader uses this lock too.
        stackLock cacheGuard(m_impl->m_cache.m_lock);
        m_impl->m_cache.m_path = masterFile;
        // Marks the cache as unread, so the next load of this path goes to the file.
        m_impl->m_cache.m_valid = false;
        m_impl->m_cache.m_entries.clear();
    }

    if (isMediaExtension(str(fileExtension(masterFile)))) {
        kPlaylistTag.error("Playlist file's extension matches supported source media files "
                                               "- aborting playlist loading");
        return;
    }
    m_impl->m_playlistsDir = withSlash(str(playlistsDir));
    m_impl->m_archiveDir = withSlash(str(archiveDir));

    const std::string name = baseName(str(masterFile));
    if (name.empty()) {
        // An empty name would end the list of named playlists when the
        // configuration is written back; fail as the activation would.
        const std::string failure = "no playlist file found " + str(masterFile);
        // The two branches follow the two ways a load failure shows below: registerLocked throws
        // when it loads for replay gain, while activateLocked logs and returns.
        if (g_config.calculatereplaygain()) throw std::runtime_error(failure);
        kPlaylistTag.error("Could not activate playlist `" + name + "' because " + failure);
        return;
    }
    m_impl->m_masterName = utf8(name);
    // Must come before the activation, which finds the file through the registry. With
    // calculatereplaygain on, this call loads the file and lets the loader's error out of init.
    m_impl->registerLocked(m_impl->m_masterName, masterFile, g_config.calculatereplaygain());
    // Id -1 marks the master and priority 0 places it behind playlists of higher priority. The
    // duration 0 gives it no end time.
    m_impl->activateLocked(-1, m_impl->m_masterName, true, 0, g_config.shuffle() != 0, 0, time(nullptr));
}

void playlistManager::registerPlaylists(const std::map<std::string, std::string>& playlists)
{
    stackLock guard(m_impl->m_lock);
    for (const auto& p : playlists) m_impl->m_registry.insert(std::make_pair(utf8(p.first), utf8(p.second)));
}

void playlistManager::registerPlaylist(const utf8& name, const utf8& path, bool forReplayGain)
{
    stackLock guard(m_impl->m_lock);
    m_impl->registerLocked(name, path, forReplayGain);
}

void playlistManager::registerPlaylistFile(const utf8& name, const utf8& path, bool forReplayGain)
{
    stackLock guard(m_impl->m_lock);
    const std::string p = str(path);
    struct stat st;
    // The NUL test comes first because c_str would end there, and stat would then look at another
    // path than the one being registered. stat follows links, so a link to a regular file passes
    // this part and realPathInside decides on its target.
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(realPathInside(p, str(m_impl->m_archiveDir)) || realPathInside(p, str(m_impl->m_playlistsDir))))
        throw std::runtime_error("registerPlaylistFile The file " + p.substr(0, p.find('\0')) +
                                 " is not a file in the archive or playlists folder");
    m_impl->refuseNewNameLocked(name, "registerPlaylistFile");
    m_impl->registerLocked(name, path, forReplayGain);
}

// Checks the name, the room in the registry and all the entries before touching the disk, then
// writes the file and registers it last. A refused entry or a failed write therefore leaves the
// registry unchanged.
void playlistManager::writePlaylist(const utf8& name, const std::vector<utf8>& lines, bool forReplayGain)
{
    refuseName(name);
    std::string archive, previous;
    {
        // The lock covers just the check and the copies. It is released before the file is
        // written, so other threads do not wait for the disk, and registerPlaylist takes it again
        // at the end.
        stackLock guard(m_impl->m_lock);
        m_impl->refuseNewNameLocked(name, "writePlaylist");
        archive = str(m_impl->m_archiveDir);
        const auto r = m_impl->m_registry.find(name);
        if (r != m_impl->m_registry.end()) previous = str(r->second);
    }
    const std::vector<std::string> fileLines = playlistFileLines(lines, archive);

    std::string text;
    for (const std::string& l : fileLines) text += l + "\r\n";
    // Turns the stage at which the replacement failed into the message callers expect. The replace
    // stage leaves the switch and gets the text after it.
    auto mapped = [](const fileReplaceError& e) {
        switch (e.where()) {
        case fileReplaceError::stage::open:
            return std::runtime_error("could not open file " + e.path() + " for writing because " + e.cause());
        case fileReplaceError::stage::write:
            return std::runtime_error("error writing to file " + e.path() + " because " + e.cause());
        case fileReplaceError::stage::replace:
            break;
        }
        return std::runtime_error("could not replace file " + e.path() + " because " + e.cause());
    };

    // A list sent again under its name replaces the file written for it the
    // last time rather than leaving it behind.
    std::string path;
    // previous is empty for a new name and may be some other file for a list registered by path.
    // Both take the else branch, so only a file with a name of this function's own making is
    // overwritten.
    if (isWrittenListOf(previous, archive, str(name))) {
        try {
            replaceFileTHROW(previous, text);
        } catch (const fileReplaceError& e) {
            throw mapped(e);
        }
        path = previous;
    } else {
        fileReplaceOptions fresh;
        // Makes an existing candidate fail with EEXIST instead of being overwritten, so a number
        // that is already taken costs only another try.
        fresh.mustBeNew = true;
        for (int attempt = 0; path.empty(); ++attempt) {
            const std::string candidate = archive + str(name) + "_" + std::to_string(std::rand()) + ".lst";
            try {
                replaceFileTHROW(candidate, text, fresh);
                path = candidate;
            } catch (const fileReplaceError& e) {
                // Only a taken name is tried again; other errors are thrown at once. attempt
                // counts from 0, so 999 is the thousandth and last try.
                if (e.error() != EEXIST || attempt == 999) throw mapped(e);
            }
        }
    }
    // With forReplayGain this reads the new file back before registering it, so a load error can
    // still be thrown after the file is written.
    registerPlaylist(name, utf8(path), forReplayGain);
}

void playlistManager::deletePlaylist(const utf8& name, bool deleteFile)
{
    stackLock guard(m_impl->m_lock);
    m_impl->deleteLocked(name, deleteFile);
}

// The path is copied under the lock and the file read after its release, so a slow disk does not
// keep other threads waiting for m_lock. A deletion in between does not affect the copied path.
void playlistManager::getPlaylistEntries(const utf8& name, playlistEntryList& entries)
{
    utf8 path;
    {
        stackLock guard(m_impl->m_lock);
        const auto r = m_impl->m_registry.find(name);
        if (r == m_impl->m_registry.end()) throw std::runtime_error(str(name) + " not found");
        path = r->second;
    }
    loadPlaylistFile(path, entries);
}

void playlistManager::listPlaylists(std::vector<std::pair<utf8, utf8>>& playlists, utf8& current, utf8& master)
{
    stackLock guard(m_impl->m_lock);
    playlists.clear();
    for (const auto& r : m_impl->m_registry) playlists.push_back(r);
    // The front of the queue is the playing playlist, by the order activateLocked keeps.
    current = m_impl->m_queue.empty() ? utf8() : m_impl->m_queue.front()->m_name;
    master = m_impl->m_masterName;
}

void playlistManager::getStatus(utf8& currentName, utf8& currentPath, utf8& currentFile, utf8& nextFile)
{
    stackLock guard(m_impl->m_lock);
    currentName = m_impl->m_queue.empty() ? utf8() : m_impl->m_queue.front()->m_name;
    // The name can be missing here although its playlist plays, since deletePlaylist leaves the
    // queue alone. The path is then empty while the name is still given.
    const auto r = m_impl->m_registry.find(currentName);
    currentPath = r == m_impl->m_registry.end() ? utf8() : r->second;
    // Both files come from the last result handed out, not from the front of the queue, so they
    // can belong to another playlist than currentName just after an activation.
    currentFile = m_impl->m_lastResult.m_entry.path();
    nextFile = m_impl->m_lastResult.m_upcoming.empty() ? utf8() : m_impl->m_lastResult.m_upcoming.front().path();
}

std::map<std::string, std::string> playlistManager::getRegisteredPlaylists()
{
    stackLock guard(m_impl->m_lock);
    std::map<std::string, std::string> copy;
    for (const auto& r : m_impl->m_registry) copy.emplace(str(r.first), str(r.second));
    return copy;
}

bool playlistManager::activatePlaylist(int calendarId, const utf8& name, bool loop, int priority, bool shuffle,
                                       int durationSeconds, time_t now)
{
    try {
        stackLock guard(m_impl->m_lock);
        return m_impl->activateLocked(calendarId, name, loop, priority, shuffle, durationSeconds, now);
    } catch (...) {
        // Only the lock itself can fail here.
        kPlaylistTag.error("Could not activate playlist `" + str(name) +
                           "' because of an unknown exception");
        return false;
    }
}

// Takes out one playlist at most, the one nearest the front. Unlike a playlist that runs out, it
// is not reported to the calendar from here.
void playlistManager::deactivatePlaylist(int calendarId)
{
    stackLock guard(m_impl->m_lock);
    auto& q = m_impl->m_queue;
    auto it = q.begin();
    while (it != q.end() && (*it)->m_calendarId != calendarId) ++it;
    if (it == q.end()) {
        kPlaylistTag.info("Could not deactivate playlist with calendar id " +
                          std::to_string(calendarId) + ". It was not found.");
        return;
    }
    // Logged before the erase, which destroys the playlist whose name the line needs.
    kPlaylistTag.info("Deactivating playlist=" + str((*it)->m_name) +
                      " id=" + std::to_string(calendarId));
    q.erase(it);
    m_impl->logQueue("");
}
