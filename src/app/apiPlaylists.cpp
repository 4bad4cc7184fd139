#include "app/apiOperations.h"

// Operations on the playlist manager's registry of named playlists.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "programming/playlistManager.h"

using uniString::utf8;

namespace {

playlistManager& playlists() {
    if (!g_playlistManager) throw std::runtime_error("The playlist manager is not running");
    return *g_playlistManager;
}

// The entries of a playlist, all of them or one page; appends the data element.
void appendEntries(std::string& text, const std::string& name, const std::string& max, const std::string& page) {
    if (name.empty()) throw std::runtime_error("Name parameter can not be empty");
    if (max.empty() != page.empty()) throw std::runtime_error("Both max and page parameters must be provided");
    playlistEntryList entries;
    playlists().getPlaylistEntries(utf8(name), entries);
    const std::uint64_t total = entries.size();
    text += "<data><playlist total=\"" + std::to_string(total) + "\">\n";
    std::uint64_t first = 0, end = total;
    if (!max.empty()) {
        // Both are read as unsigned 32-bit numbers, the start included; the
        // end is counted wider so that it never wraps below the start.
        const auto size = static_cast<std::uint32_t>(formInteger(max));
        const auto start = static_cast<std::uint32_t>(static_cast<std::uint32_t>(formInteger(page)) * size);
        first = std::min<std::uint64_t>(start, total);
        end = std::min<std::uint64_t>(total, std::uint64_t(start) + size);
    }
    for (std::uint64_t i = first; i < end; ++i)
        text += "<entry>" + xmlEscaped(entries[i].path().toStdString()) + "</entry>\n";
    text += "</playlist></data>\n";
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
        if (format == "file") {
            if (filename.empty()) throw std::runtime_error("Missing filename");
            playlists().registerPlaylistFile(utf8(name), utf8(filename), replayGain);
        } else if (format == "list") {
            std::vector<utf8> entries;
            for (std::size_t i = 0;; ++i) {
                const auto field = form.find("entry" + std::to_string(i));
                if (field == form.end() || field->second.empty()) break;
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
