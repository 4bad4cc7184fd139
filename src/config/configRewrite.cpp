// Writing the configuration back into the main file, through the one replace
// step: on any failure the original stays as it was.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "config/config.h"
#include "config/configLog.h"
#include "support/fileReplace.h"
#include "support/sync.h"

namespace {

// Written by the manager sections, not by the option walk.
const std::set<std::string> kListNames = {"include",  "playlistfilename", "playlistfilepath",
                                          "djlogin", "djpassword",       "djpriority"};

// A written text as its parts, each keyed so that the same change counts
// once: option name, endpoint name, DJ login, playlist name.
struct writtenParts {
    // Options are keyed by the full statement name, suffix included. The other maps drop the
    // instance number, so an entry that only moves to another number still compares equal.
    std::map<std::string, std::string> options, endpoints, djs, playlists;
};

// endpointDefaults: the endpoint options but the name, with their defaults:
// an endpoint moved down by a delete has all of them written, the same
// endpoint before it only those it set.
writtenParts partsOf(const std::string& text, const std::map<std::string, optionEntry>& registry,
                     const std::map<std::string, std::string>& endpointDefaults) {
    // Splits the text at line feeds and each line at its first '=', so a value may hold further
    // '=' signs. Instance numbers join the statements of one entry and are then dropped.
    writtenParts out;
    std::map<std::string, std::map<std::string, std::string>> byInstance; // "djlogin" -> K -> value
    std::map<std::string, std::map<std::string, std::string>> endpointValues; // instance -> option -> value
    std::map<std::string, std::string> endpointNames; // instance -> name
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        const std::size_t us = name.find('_');
        // "djlogin_2" gives key "djlogin" and instance "2". Without an underscore, us is npos, so
        // substr takes the whole name and the instance is empty.
        const std::string key = name.substr(0, us), instance = us == std::string::npos ? "" : name.substr(us + 1);
        const auto entry = registry.find(key);
        if (kListNames.count(key)) {
            byInstance[key][instance] = value;
        } else if (entry != registry.end() && entry->second.group == 1 && !instance.empty()) {
            if (key == "endpointname")
                endpointNames[instance] = value;
            else
                endpointValues[instance][key] = value;
        } else {
            out.options[name] = value;
        }
    }
    // Each record lists every endpoint option in map order, with the default where none was
    // written, so an option written out at its default equals one left out.
    for (const auto& e : endpointValues) {
        std::string record;
        for (const auto& d : endpointDefaults) {
            const auto v = e.second.find(d.first);
            record += d.first + "=" + (v == e.second.end() ? d.second : v->second) + "\n";
        }
        const auto n = endpointNames.find(e.first);
        // An endpoint without a name statement is keyed by its number, such as "endpoint2".
        out.endpoints[n == endpointNames.end() ? "endpoint" + e.first : n->second] = record;
    }
    // Password and priority are looked up by the login's instance. If bob moves from djlogin_2 to
    // djlogin_1 because the first account was deleted, his record stays the same and just the
    // deletion counts.
    for (const auto& d : byInstance["djlogin"])
        out.djs[d.second] = byInstance["djpassword"][d.first] + "\n" + byInstance["djpriority"][d.first];
    for (const auto& p : byInstance["playlistfilename"]) out.playlists[p.second] = byInstance["playlistfilepath"][p.first];
    return out;
}

// The keys whose values differ, or that only one side has.
std::size_t differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    // With a = {x:1, y:2} and b = {y:3, z:4}, the first loop counts x as missing and y as changed,
    // the second adds z: 3 in all.
    std::size_t n = 0;
    for (const auto& x : a) {
        const auto y = b.find(x.first);
        n += y == b.end() || y->second != x.second;
    }
    for (const auto& y : b) n += a.count(y.first) == 0;
    return n;
}

bool holdsLineBreakOrNul(const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // string would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Writes one "name=value" statement. A refused value or a failed write throws, which abandons the
// whole text rather than leaving one statement out.
void writeLine(const std::string& name, const std::string& value, std::FILE* file, const std::string& path) {
    // The reader ends a statement at a line feed and C strings at a NUL, so
    // either would change what the file says; nothing may bring one here.
    if (value.find_first_of(std::string("\n\0", 2)) != std::string::npos)
        throw std::runtime_error("writeLine The value of " + name + " holds a line feed or NUL character");
    // A short count from fwrite is an error too, so a partly written statement can't pass as
    // complete.
    auto put = [&](const void* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) != size)
            throw std::runtime_error("I/O error writing to file " + path);
    };
    put(name.data(), name.size());
    put("=", 1);
    put(value.data(), value.size());
    put("\n", 1);
}

} // namespace

// The pointers are kept, not owned: both objects must outlive their use by later rewrites and
// comparisons. A null one makes writeConfig fall back to the configured playlists or DJs.
void config::setRewriteSources(djListProvider* djs, playlistRegistryProvider* playlists) {
    stackLock guard(*m_lock);
    m_djProvider = djs;
    m_playlistProvider = playlists;
}

// Writes the options first, then pending values that no option took, then playlists and DJ
// accounts. The callers hold m_lock. With report false the same text comes out, but entries left
// out aren't logged, which suits mere comparisons.
void config::writeConfig(std::FILE* file, const std::string& path, bool report) {
    // A working copy: entries are erased as their options are written, so what remains afterwards
    // has no option of its own, and m_pendingValues stays untouched.
    std::map<std::string, std::string> pending = m_pendingValues;
    for (const auto& option : m_optionMap) {
        const std::string& name = option.first;
        const optionEntry& e = option.second;
        if (kListNames.count(name))
            continue;
        auto p = pending.find(name);
        // A pending value takes precedence over the one the option currently holds, and is written
        // once under the plain name.
        if (p != pending.end()) {
            writeLine(name, p->second, file, path);
            pending.erase(p);
        } else if ((this->*e.isMultiInstance)()) {
            // Only the instances that were stored: default slots below them
            // would come back as explicit settings, and endpoints with them.
            for (std::size_t i : (this->*e.presentInstances)())
                if (i >= 1)
                    writeLine(name + "_" + std::to_string(i), (this->*e.getText)(i), file, path);
        } else {
            writeLine(name, (this->*e.getText)(0), file, path);
        }
    }
    // List names are skipped here as well, since the numbered sections below write them.
    for (const auto& p : pending)
        if (!kListNames.count(p.first))
            writeLine(p.first, p.second, file, path);

    const std::map<std::string, std::string> playlists =
        m_playlistProvider ? m_playlistProvider->getRegisteredPlaylists() : configuredPlaylists();
    // k numbers the entries actually written, so the file has no gaps: if the second of three
    // playlists is left out, the third becomes playlistfilename_2.
    std::size_t k = 1, past = 0;
    for (const auto& pl : playlists) {
        // Checked before writeLine, which would throw on a line feed or NUL and so lose the whole
        // rewrite over one bad entry.
        if (holdsLineBreakOrNul(pl.first) || holdsLineBreakOrNul(pl.second) || pl.first.empty() ||
            pl.second.empty()) {
            if (report)
                kConfigTag.error("Rewrite leaves out a named playlist whose name or path is empty or holds a "
                                 "carriage return, line feed or NUL character");
            continue;
        }
        // The reader takes no higher instance (priority playlists add up).
        if (k > kMaxInstances) {
            // Counting goes on past the limit, so that one message can give the total instead of
            // one message for each entry.
            ++past;
            continue;
        }
        writeLine("playlistfilename_" + std::to_string(k), pl.first, file, path);
        writeLine("playlistfilepath_" + std::to_string(k), pl.second, file, path);
        ++k;
    }

    if (past && report)
        kConfigTag.error("Rewrite leaves out " + std::to_string(past) + " named playlist(s) past the " +
                         std::to_string(kMaxInstances) + " the file can hold");
    const std::map<std::string, djInfo> djs = m_djProvider ? m_djProvider->getDJList() : configuredDJs();
    // DJ accounts have their own numbering from 1 and their own count of entries past the limit.
    k = 1;
    past = 0;
    for (const auto& dj : djs) {
        // An empty password is accepted, an empty login is not.
        if (holdsLineBreakOrNul(dj.first) || holdsLineBreakOrNul(dj.second.password) || dj.first.empty()) {
            if (report)
                kConfigTag.error("Rewrite leaves out a DJ account whose login is empty or whose login or "
                                 "password holds a carriage return, line feed or NUL character");
            continue;
        }
        if (k > kMaxInstances) {
            ++past;
            continue;
        }
        writeLine("djlogin_" + std::to_string(k), dj.first, file, path);
        writeLine("djpassword_" + std::to_string(k), dj.second.password, file, path);
        writeLine("djpriority_" + std::to_string(k), std::to_string(dj.second.priority), file, path);
        ++k;
    }
    if (past && report)
        kConfigTag.error("Rewrite leaves out " + std::to_string(past) + " DJ account(s) past the " +
                         std::to_string(kMaxInstances) + " the file can hold");
}

// Builds the text, replaces the file, then takes the text as the saved state. A failure in these
// steps is logged, copied to why when that isn't null, and returned as false.
bool config::rewriteConfigFile(std::string* why) {
    stackLock guard(*m_lock);
    const std::string path = mainConfigFile();
    std::string error;
    try {
        if (path.empty())
            throw std::runtime_error("Cannot open config file  for writing because no configuration file was loaded");
        // The text is made first: what is written is what is kept as saved.
        const std::string text = rewriteText(true);
        fileReplaceOptions options;
        // It holds the admin, endpoint and DJ passwords.
        options.ownerOnly = true;
        // Owner read and write, no access for group or others.
        options.newFileMode = 0600;
        // The inner try turns the failed stage into a message naming the path; what it throws
        // lands in the outer handlers, which log it.
        try {
            replaceFileTHROW(path, text, options);
        } catch (const fileReplaceError& e) {
            switch (e.where()) {
            case fileReplaceError::stage::open:
                throw std::runtime_error("Cannot open config file " + path + " for writing because " + e.cause());
            case fileReplaceError::stage::write:
                throw std::runtime_error("I/O error writing to file " + path + " because " + e.cause());
            case fileReplaceError::stage::replace:
                throw std::runtime_error("Could not replace config file " + path + " because " + e.cause());
            }
            // Reached for a stage without a case above: the original exception goes on to the
            // outer handler, which uses its own text.
            throw;
        }
        // Set only once the replace has succeeded, so after a failure the comparison still runs
        // against the earlier saved text.
        m_savedText = text;
        reportDroppedStatements(path);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception while rewriting config file " + path;
    }
    kConfigTag.error(error);
    if (why)
        *why = error;
    return false;
}

// Runs after a successful replace, with m_lock held by the caller.
void config::reportDroppedStatements(const std::string& path) {
    if (m_dropped.empty() && m_commentLines == 0)
        return;
    if (!m_dropped.empty()) {
        kConfigTag.warning("The rewrite of " + path + " leaves out " + std::to_string(m_dropped.size()) +
                           " statement(s) of the file(s) it read that were not taken:");
        // A line number of 0 and an empty text are each omitted from the message; the reason is
        // always given.
        for (const droppedStatement& d : m_dropped)
            kConfigTag.warning("Left out: " + d.file + (d.line ? " line " + std::to_string(d.line) : std::string()) +
                               (d.text.empty() ? std::string() : " `" + d.text + "'") + " (" + d.why + ")");
    }
    if (m_commentLines != 0)
        kConfigTag.info("The rewrite of " + path + " keeps none of the " + std::to_string(m_commentLines) +
                        " comment line(s) of the file(s) it read");
    // Said once: the file now holds what the program has.
    m_dropped.clear();
    m_commentLines = 0;
}

// Runs writeConfig into memory, so the text compared and the text put in the file come from the
// same writer. Callers hold m_lock.
std::string config::rewriteText(bool report) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&data, &size);
    if (!memory)
        throw std::runtime_error("rewriteText Could not open a memory stream");
    std::string text;
    try {
        writeConfig(memory, mainConfigFile(), report);
        // data and size are sure to describe the full text only after a flush or close, so the
        // stream is closed before they are read.
        std::fclose(memory);
        // Keeps the handler from closing the stream a second time if the assign throws.
        memory = nullptr;
        text.assign(data, size);
    } catch (...) {
        if (memory)
            std::fclose(memory);
        // The buffer of open_memstream belongs to the caller, and is freed after the stream is
        // closed.
        std::free(data);
        throw;
    }
    std::free(data);
    return text;
}

// Makes the current configuration the baseline for hasUnsavedChanges and unsavedChanges. An empty
// m_savedText means there is no baseline.
void config::noteSavedState() {
    stackLock guard(*m_lock);
    try {
        m_savedText = rewriteText();
    } catch (const std::exception&) {
        // A value the file cannot hold: the next check finds a change.
        m_savedText.clear();
    }
}

bool config::hasUnsavedChanges() {
    stackLock guard(*m_lock);
    try {
        // Compares whole texts, so a mere renumbering counts as a change here, though
        // unsavedChanges may count nothing for it.
        return m_savedText.empty() || rewriteText() != m_savedText;
    } catch (const std::exception&) {
        return true;
    }
}

// Returns before known is set when there is no baseline or the present text can't be built, so
// callers must check known before reading the counts.
config::unsavedCounts config::unsavedChanges() {
    stackLock guard(*m_lock);
    unsavedCounts counts;
    if (m_savedText.empty()) return counts;
    std::string now;
    try {
        now = rewriteText();
    } catch (const std::exception&) {
        return counts;
    }
    // The same test as in partsOf, endpoint group without the name, so both sides' records cover
    // the same options.
    std::map<std::string, std::string> endpointDefaults;
    for (const auto& o : m_optionMap)
        if (o.second.group == 1 && o.first != "endpointname") endpointDefaults[o.first] = (this->*o.second.defaultText)();
    const writtenParts before = partsOf(m_savedText, m_optionMap, endpointDefaults),
                       after = partsOf(now, m_optionMap, endpointDefaults);
    counts.known = true;
    // Each count is in entries, not statements: a DJ whose password and priority both changed
    // counts once.
    counts.options = differing(before.options, after.options);
    counts.endpoints = differing(before.endpoints, after.endpoints);
    counts.djAccounts = differing(before.djs, after.djs);
    counts.playlists = differing(before.playlists, after.playlists);
    return counts;
}
