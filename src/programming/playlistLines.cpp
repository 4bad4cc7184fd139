/*
 * Sorts the lines of a playlist file into paths, commands, the end marker and lines to pass over,
 * and turns an entry back into a line that reads the same. The reader carries state from line to
 * line, so lines must come in file order. The writer goes the other way: it brackets characters
 * that the reader or the later globbing would take otherwise, and refuses entries that brackets
 * cannot save.
 */
#include "programming/playlistLines.h"

#include "programming/playlistLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>


namespace {

bool startsWithCommand(const std::string& s)
{
    return s.size() >= 2 && s[0] == '#' && s[1] == '!';
}

// Leading digits as atoi reads them, kept inside int.
long long readIndex(const std::string& text)
{
    errno = 0;
    // Text without leading digits gives 0, so "File=x" counts as index 0.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return v;
}

} // namespace

playlistLines::line playlistLines::next(std::string text)
{
    const bool wasFirst = m_first;
    m_first = false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Removed before the tests below, so a first line "[playlist]" behind a byte-order mark still
    // switches the format.
    if (wasFirst && text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (text.empty()) return {kind::skip, std::string()};
    if (text == "###!EOF") return {kind::end, std::string()};
    const bool commandLine = startsWithCommand(text);
    if (text[0] == '#' && !commandLine) return {kind::skip, std::string()};
    if (text == "[playlist]") {
        m_pls = true;
        if (m_logging) playlistLog::debug("List is in PLS format");
        return {kind::skip, std::string()};
    }

    if (m_pls && !commandLine) {
        const std::string::size_type file = text.find("File");
        const std::string::size_type equals = text.find('=');
        if (file == std::string::npos || equals == std::string::npos || file > equals)
            return {kind::skip, std::string()};
        // In "File1=/a.mp3" the word is at 0 and the equals sign at 5, so the index text is "1"
        // and the path "/a.mp3".
        const long long index = readIndex(text.substr(file + 4, equals - file - 4));
        if (index != m_expectedIndex && m_logging)
            kPlaylistTag.warning("Inconsistency parsing playlist file. Expected file index " +
                                 std::to_string(m_expectedIndex) + " but found " + std::to_string(index));
        // Follows the index found, so a gap is reported once: 1, 3, 4 warns at 3 and accepts 4.
        m_expectedIndex = index + 1;
        text = text.substr(equals + 1);
        if (m_logging) playlistLog::debug("Playlist file extracted path is " + text);
        if (text.empty()) return {kind::skip, std::string()};
    }
    // Tested again because a PLS value can itself be a command, as in "File1=#!next.sh".
    return {startsWithCommand(text) ? kind::command : kind::path, text};
}

std::string playlistLines::entryLine(const std::string& entry, const std::string& root, bool first, std::string& why)
{
    why.clear();
    if (entry.find('\\') != std::string::npos) {
        why = "holds a backslash, which a playlist file reads as /";
        return std::string();
    }
    if (first && entry.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        why = "begins with a byte-order mark, which the first line of a playlist file drops";
        return std::string();
    }
    // A name that exists as written is that one file, not a pattern.
    const std::string full = !entry.empty() && entry[0] == '/' ? entry : root + entry;
    struct stat st;
    // An existing file "a[1].mp3" is written as "a[[]1].mp3"; if there is no such file, the text
    // stays a pattern.
    const bool literal = entry.find_first_of("*?[") != std::string::npos && ::stat(full.c_str(), &st) == 0;
    std::string line;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        const char c = entry[i];
        // A leading "#" would make a comment or the end marker; "[playlist]"
        // would switch the format.
        const bool quote = (literal && (c == '*' || c == '?' || c == '[')) || (i == 0 && c == '#') ||
                           (i == 0 && entry == "[playlist]");
        line += quote ? std::string("[") + c + "]" : std::string(1, c);
    }
    return line;
}
