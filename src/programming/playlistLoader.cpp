// Reading playlist files: plain lists with comments, an end marker and command
// lines, and PLS files. Paths are globbed; only the master file is cached.

#include "programming/playlistLog.h"
#include "programming/playlistManagerImpl.h"
#include "support/fileUtils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using uniString::utf8;
using playlistLog::kTag;

namespace {

// Text up to and including the last "/"; empty without one.
std::string rootOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool startsWithCommand(const std::string& s)
{
    return s.size() >= 2 && s[0] == '#' && s[1] == '!';
}

// Leading digits as atoi reads them, kept inside int.
long long readIndex(const std::string& text)
{
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return v;
}

} // namespace

void playlistManager::impl::readPlaylistFile(const utf8& path, playlistEntryList& entries)
{
    const std::string pathText = path.toStdString();
    const std::string root = rootOf(pathText);
    const filePtr owned(openFile(path, "rb"));
    FILE* file = owned.get();
    if (!file) throw std::runtime_error("no playlist file found " + pathText);

    // Lines longer than 1023 bytes come in pieces, each read as a line.
    char buffer[1024];
    bool firstLine = true;
    bool pls = false;
    long long expectedIndex = 1;

    while (std::fgets(buffer, sizeof buffer, file)) {
        std::string line(buffer, std::strlen(buffer));
        const bool wasFirst = firstLine;
        firstLine = false;

        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (wasFirst && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (line.empty()) continue;
        if (line == "###!EOF") break;
        const bool commandLine = startsWithCommand(line);
        if (line[0] == '#' && !commandLine) continue;
        if (line == "[playlist]") {
            pls = true;
            playlistLog::debug(std::string(kTag) + "List is in PLS format");
            continue;
        }

        std::string text = line;
        if (pls && !commandLine) {
            const std::string::size_type file = line.find("File");
            const std::string::size_type equals = line.find('=');
            if (file == std::string::npos || equals == std::string::npos || file > equals) continue;
            const long long index = readIndex(line.substr(file + 4, equals - file - 4));
            if (index != expectedIndex)
                playlistLog::warning(std::string(kTag) + "Inconsistency parsing playlist file. Expected file index " +
                                     std::to_string(expectedIndex) + " but found " + std::to_string(index));
            expectedIndex = index + 1;
            text = line.substr(equals + 1);
            playlistLog::debug(std::string(kTag) + "Playlist file extracted path is " + text);
            if (text.empty()) continue;
        }

        if (startsWithCommand(text)) {
            playlistLog::debug(std::string(kTag) + "Remote application entry");
            playlistLog::debug(std::string(kTag) + text);
            entries.push_back(playlistEntry(utf8(text)));
            continue;
        }

        for (char& c : text)
            if (c == '\\') c = '/';
        if (text[0] != '/') {
            text = root + text;
            playlistLog::debug(std::string(kTag) + "Relative path expanded to " + text);
        }
        const std::vector<std::string> matches = listFiles(text);
        if (matches.empty())
            playlistLog::warning(std::string(kTag) + "The playlist entry " + text + " generated no entries");
        for (const std::string& m : matches) {
            playlistLog::debug(std::string(kTag) + "New entry " + m);
            entries.push_back(playlistEntry(utf8(m)));
        }
    }
}

void playlistManager::loadPlaylistFile(const utf8& path, playlistEntryList& entries)
{
    const std::string pathText = path.toStdString();
    playlistLog::info(std::string(kTag) + "Playlist load from file " + pathText);
    playlistLog::debug(std::string(kTag) + "Root path is " + rootOf(pathText));

    playlistLoadCache& cache = m_impl->m_cache;
    stackLock guard(cache.m_lock);
    const bool cachedPath = !cache.m_path.empty() && path == cache.m_path;
    if (cachedPath && cache.m_valid) {
        playlistLog::info(std::string(kTag) + "Loading playlist from cache");
        entries = cache.m_entries;
        return;
    }

    playlistEntryList loaded;
    m_impl->readPlaylistFile(path, loaded);
    if (cachedPath) {
        playlistLog::info(std::string(kTag) + "Caching playlist " + pathText);
        cache.m_entries = loaded;
        cache.m_valid = true;
    }
    entries.swap(loaded);
    playlistLog::info(std::string(kTag) + "Load complete");
}
