// Reading playlist files: plain lists with comments, an end marker and command
// lines, and PLS files (the line rules are playlistLines). Paths are globbed;
// only the master file is cached.

#include "programming/playlistLines.h"
#include "programming/playlistLog.h"
#include "programming/playlistManagerImpl.h"
#include "support/fileUtils.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Text up to and including the last "/"; empty without one.
std::string rootOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const std::size_t kMissingNamed = 5;

// "The playlist entry A generated no entries", or for more than one the
// first few and how many there were.
std::string missingLine(const std::vector<std::string>& named, std::size_t count, const std::string& list)
{
    if (count == 1) return "The playlist entry " + named.front() + " generated no entries";
    std::string text = "The playlist entries ";
    for (std::size_t i = 0; i < named.size(); ++i)
        text += (i == 0 ? "" : i + 1 == named.size() && count == named.size() ? " and " : ", ") + named[i];
    if (count > named.size()) text += " and " + std::to_string(count - named.size()) + " more";
    return text + " of " + list + " generated no entries";
}

} // namespace

void playlistManager::impl::readPlaylistFile(const utf8& path, playlistEntryList& entries, bool quiet)
{
    const std::string pathText = path.toStdString();
    const std::string root = rootOf(pathText);
    // Only regular files: a device or a FIFO would hold the loading thread.
    const openedFile opened = openRegularFile(path, UINT64_MAX);
    if (!opened.file) {
        if (opened.error == ENOENT) throw std::runtime_error("no playlist file found " + pathText);
        throw std::runtime_error("playlist file " + pathText + " cannot be read: " + opened.why);
    }

    // Entries that name no file are told in one line for the whole file: a
    // list of a folder that went away would otherwise log every entry.
    std::vector<std::string> missing;
    std::size_t missingCount = 0;
    playlistLines lines(true);
    std::string text;
    bool tooLong = false;
    // Room for the line end as well: the limit is on the text of the line.
    for (unsigned number = 1;
         readLimitedLine(opened.file.get(), playlistLines::kMaxLineBytes + 2, text, tooLong); ++number) {
        // Text is read up to a NUL, as the C library reads lines.
        text.resize(std::strlen(text.c_str()));
        while (!text.empty() && text.back() == '\r') text.pop_back();
        if (tooLong || text.size() > playlistLines::kMaxLineBytes) {
            lines.passOver();
            if (!quiet)
                kPlaylistTag.warning("Line " + std::to_string(number) + " of " + pathText +
                                 " is longer than " + std::to_string(playlistLines::kMaxLineBytes) +
                                 " bytes and was skipped");
            continue;
        }
        const playlistLines::line line = lines.next(text);
        if (line.m_kind == playlistLines::kind::end) break;
        if (line.m_kind == playlistLines::kind::skip) continue;
        std::string entry = line.m_text;
        if (line.m_kind == playlistLines::kind::command) {
            playlistLog::debug("Remote application entry");
            playlistLog::debug(entry);
            entries.push_back(playlistEntry(utf8(entry)));
            continue;
        }

        for (char& c : entry)
            if (c == '\\') c = '/';
        if (entry[0] != '/') {
            entry = root + entry;
            playlistLog::debug("Relative path expanded to " + entry);
        }
        const std::vector<std::string> matches = listFiles(entry);
        if (matches.empty()) {
            if (missing.size() < kMissingNamed) missing.push_back(entry);
            ++missingCount;
        }
        for (const std::string& m : matches) {
            playlistLog::debug("New entry " + m);
            entries.push_back(playlistEntry(utf8(m)));
        }
    }
    if (missingCount > 0 && !quiet) kPlaylistTag.warning(missingLine(missing, missingCount, pathText));
}

void playlistManager::loadPlaylistFile(const utf8& path, playlistEntryList& entries)
{
    const std::string pathText = path.toStdString();
    kPlaylistTag.info("Playlist load from file " + pathText);
    playlistLog::debug("Root path is " + rootOf(pathText));

    playlistLoadCache& cache = m_impl->m_cache;
    stackLock guard(cache.m_lock);
    const bool cachedPath = !cache.m_path.empty() && path == cache.m_path;
    if (cachedPath && cache.m_valid) {
        kPlaylistTag.info("Loading playlist from cache");
        entries = cache.m_entries;
        return;
    }

    playlistEntryList loaded;
    m_impl->readPlaylistFile(path, loaded);
    if (cachedPath) {
        kPlaylistTag.info("Caching playlist " + pathText);
        cache.m_entries = loaded;
        cache.m_valid = true;
    }
    entries.swap(loaded);
    kPlaylistTag.info("Load complete");
}
