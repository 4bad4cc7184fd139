#include "app/apiOperations.h"

// Operations on the playlist manager's registry of named playlists.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "programming/playlistLines.h"
#include "programming/playlistManager.h"
#include "support/fieldText.h"

using uniString::utf8;

namespace {

playlistManager& playlists() {
    if (!g_playlistManager) throw std::runtime_error("The playlist manager is not running");
    return *g_playlistManager;
}

// A page size or number: a leading decimal integer of 0 or more.
std::uint64_t pageNumber(const char* field, const std::string& text) {
    const long long value = formInteger(text);
    const std::size_t digit = text.find_first_not_of(" \t+");
    if (value < 0 || digit == std::string::npos || text[digit] < '0' || text[digit] > '9')
        throw std::runtime_error(std::string("The field ") + field + " is not a number of 0 or more");
    return static_cast<std::uint64_t>(value);
}

// The entries of a playlist, all of them or one page; appends the data element.
void appendEntries(std::string& text, const std::string& name, const std::string& max, const std::string& page) {
    if (name.empty()) throw std::runtime_error("Name parameter can not be empty");
    if (max.empty() != page.empty()) throw std::runtime_error("Both max and page parameters must be provided");
    // Read before anything is appended: nothing may fail inside the element.
    const bool paged = !max.empty();
    const std::uint64_t size = paged ? pageNumber("max", max) : 0, number = paged ? pageNumber("page", page) : 0;
    playlistEntryList entries;
    playlists().getPlaylistEntries(utf8(name), entries);
    const std::uint64_t total = entries.size();
    text += "<data><playlist total=\"" + std::to_string(total) + "\">\n";
    std::uint64_t first = 0, end = total;
    if (paged) {
        // Counted in 64 bits and checked: a page far past the end must not
        // wrap back to the start.
        first = total;
        if (size != 0 && number <= total / size) first = number * size; // within total, so no overflow
        end = first + std::min(size, total - first);
    }
    for (std::uint64_t i = first; i < end; ++i)
        text += "<entry>" + xmlEscaped(entries[i].path().toStdString()) + "</entry>\n";
    text += "</playlist></data>\n";
}

// A playlist's name and file go into the configuration file, whose reader
// trims them and reads every backslash of them as "/".
void checkConfigPathTHROW(const char* field, const std::string& text) {
    checkSettingTextTHROW(field, text);
    if (text.find('\\') != std::string::npos)
        throw std::runtime_error(std::string("The field ") + field +
                                 " holds a backslash, which the configuration file reads as /");
}

} // namespace

void API_listplaylists(apiRequest request, apiForm& form) {
    runOperation("API_listplaylists", request, form, [](std::string& text) {
        text += "<data>\n";
        std::vector<std::pair<utf8, utf8>> list;
        utf8 current, master;
        playlists().listPlaylists(list, current, master);
        text += "<currentplaylist>" + xmlEscaped(current.toStdString()) + "</currentplaylist>\n";
        text += "<masterplaylist>" + xmlEscaped(master.toStdString()) + "</masterplaylist>\n";
        text += "<playlists>\n";
        for (const auto& p : list)
            text += "<playlist>\n\t<name>" + xmlEscaped(p.first.toStdString()) + "</name>\n\t<path>" +
                    xmlEscaped(p.second.toStdString()) + "</path>\n</playlist>\n";
        text += "</playlists>\n</data>\n";
    });
}

void API_playlistdata(apiRequest request, apiForm& form) {
    runOperation("API_playlistdata", request, form, [&form](std::string& text) {
        const std::string name = form["name"];
        try {
            appendEntries(text, name, form["max"], form["page"]);
        } catch (const std::exception& e) {
            // This one names the playlist and escapes rather than encodes.
            text += "<error>" + xmlEscaped("(" + name + ") " + e.what()) + "</error>\n";
        }
    });
}

void API_addplaylist(apiRequest request, apiForm& form) {
    runOperation("API_addplaylist", request, form, [&form](std::string& text) {
        (void)text;
        const std::string name = form["name"];
        const std::string format = form["format"];
        const std::string filename = form["filename"];
        const bool replayGain = form["calcrg"] == "1";
        if (name.empty()) throw std::runtime_error("Name is missing");
        // The registry is written into the configuration file and the entries
        // into the playlist file, a line each; the list shows them as XML.
        checkConfigPathTHROW("name", name);
        if (format == "file") {
            if (filename.empty()) throw std::runtime_error("Missing filename");
            checkConfigPathTHROW("filename", filename);
            playlists().registerPlaylistFile(utf8(name), utf8(filename), replayGain);
        } else if (format == "list") {
            std::vector<utf8> entries;
            for (std::size_t i = 0;; ++i) {
                const auto field = form.find("entry" + std::to_string(i));
                if (field == form.end() || field->second.empty()) break;
                // Longer lines are skipped by the playlist reader.
                checkFieldTextTHROW(field->first, field->second, playlistLines::kMaxLineBytes);
                entries.push_back(utf8(field->second));
            }
            if (entries.empty()) throw std::runtime_error("Entry list is empty");
            playlists().writePlaylist(utf8(name), entries, replayGain);
        } else {
            throw std::runtime_error("Unknown format type " + format);
        }
    });
}

void API_deleteplaylist(apiRequest request, apiForm& form) {
    runOperation("API_deleteplaylist", request, form, [&form](std::string&) {
        const std::string name = form["name"];
        const bool deleteFile = form["deletefile"] == "1";
        if (name.empty()) throw std::runtime_error("Name is missing");
        playlists().deletePlaylist(utf8(name), deleteFile);
    });
}
