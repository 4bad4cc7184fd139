// The calendar file: read at start-up, written back by /writeconfig, a
// restart with pending changes and the stop, each time only when the events
// changed since it was read or last written. The file is the operator's: it
// is replaced only while it still holds what the program read or last wrote,
// and only when the reader skipped none of its entries. Otherwise the
// program's events go to one copy beside it per run, so neither the
// operator's text nor the program's events are lost.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include "programming/calendarEntry.h"
#include "programming/calendarLog.h"
#include "programming/calendarManager.h"
#include "support/fileReplace.h"
#include "support/fileUtils.h"
#include "support/stringUtils.h"
#include "support/urlCredentials.h"
#include "support/xml.h"

namespace {

const xmlNode* firstChild(const xmlNode& node, const char* name) {
    for (const xmlNode* c : node.children())
        if (c->name() == name) return c;
    return nullptr;
}

// The whole file. Throws the load's texts; absent tells whether it threw
// because the file is not there.
std::string readWholeFileTHROW(const std::string& path, bool& absent) {
    absent = false;
    filePtr file(openFile(uniString::utf8(path), "rb"));
    if (!file) {
        absent = errno == ENOENT;
        throw std::runtime_error("could not open file.");
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) throw std::runtime_error("could not seek to end of file.");
    const long size = std::ftell(file.get());
    if (size < 0) throw std::runtime_error("could not get file size.");
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) throw std::runtime_error("could not seek to beginning of file.");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0 && std::fread(&bytes[0], 1, bytes.size(), file.get()) != bytes.size())
        throw std::runtime_error("error reading from file.");
    return bytes;
}

std::size_t hashOf(const std::string& bytes) { return std::hash<std::string>()(bytes); }

// The file's own permissions for a copy beside it; 0644 for a new file.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
}

// The calendar's texts for a failed replace step, naming the file and the cause.
[[noreturn]] void rethrowReplaceError(const fileReplaceError& e) {
    switch (e.where()) {
    case fileReplaceError::stage::open:
        throw std::runtime_error("Could not open file " + e.path() + " because " + e.cause());
    case fileReplaceError::stage::write:
        throw std::runtime_error("I/O error writing to file " + e.path() + " because " + e.cause());
    case fileReplaceError::stage::replace:
        break;
    }
    throw std::runtime_error("Could not replace file " + e.path() + " because " + e.cause());
}

// What the reader passes over in a calendar file, for the line that says a
// rewrite does not keep it: comments, and elements and attributes it does
// not know, by name.
class notKept {
public:
    void comments(const std::string& bytes) {
        for (std::size_t at = bytes.find("<!--"); at != std::string::npos; at = bytes.find("<!--", at + 4))
            ++m_comments;
    }
    void attributes(const xmlNode& node, std::initializer_list<const char*> known) {
        for (const auto& a : node.attributes())
            if (std::find_if(known.begin(), known.end(), [&a](const char* k) { return a.first == k; }) == known.end())
                add("attribute `" + a.first + "' of `" + node.name() + "'");
    }
    void element(const xmlNode& node) { add("element `" + node.name() + "'"); }
    // Every child but the ones the reader took.
    void childrenBut(const xmlNode& node, std::initializer_list<const xmlNode*> read) {
        for (const xmlNode* c : node.children())
            if (std::find(read.begin(), read.end(), c) == read.end()) element(*c);
    }
    std::string text() const {
        std::string out;
        if (m_comments) out = std::to_string(m_comments) + (m_comments == 1 ? " comment" : " comments");
        std::size_t shown = 0;
        for (const std::string& n : m_names) {
            if (shown++ == kShown) {
                out += " and " + std::to_string(m_names.size() - kShown) + " more";
                break;
            }
            out += (out.empty() ? "" : ", ") + n;
        }
        return out;
    }

private:
    static const std::size_t kShown = 5;
    void add(const std::string& name) { m_names.insert(name); }
    std::size_t m_comments = 0;
    std::set<std::string> m_names;
};

// A time field that is given but does not parse would make the event run
// at other times than the file says (no duration: on the air for ever).
std::string badTimeField(const xmlNode& cal) {
    const char* bad = unreadableTimeField(cal.attribute("startdate", ""), cal.attribute("enddate", ""),
                                          cal.attribute("starttime", ""), cal.attribute("duration", ""),
                                          cal.attribute("timeoffset", ""), cal.attribute("repeat", ""));
    return bad ? bad : std::string();
}

} // namespace

std::string calendarManager::fileText() const {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
    for (const auto& e : m_events) text += e.second->toXML(true);
    return text + "</eventlist>\n";
}

bool calendarManager::readEvent(const xmlNode& event, const std::string& number) {
    const std::string type = event.attribute("type", "");
    const xmlNode* cal = firstChild(event, "calendar");
    if (!cal) {
        kCalendarTag.error("Bad entry. missing calendar node. Entry number " + number);
        return false;
    }
    const std::string badField = badTimeField(*cal);
    if (!badField.empty()) {
        kCalendarTag.warning("Bad entry. " + badField + " \"" + cal->attribute(badField, "") +
                             "\" cannot be read for entry number " + number);
        return false;
    }
    const timing t{cal->attribute("startdate", ""), cal->attribute("enddate", ""),
                   cal->attribute("starttime", ""), cal->attribute("duration", ""),
                   cal->attribute("timeoffset", ""), cal->attribute("repeat", "")};
    if (type == "playlist") {
        const xmlNode* p = firstChild(event, "playlist");
        if (!p) {
            kCalendarTag.error("Bad entry. Missing playlist subtag for entry number " + number);
            return false;
        }
        const std::string name = trim(p->text());
        if (name.empty()) {
            kCalendarTag.error("Bad entry. playlist is empty. Entry number " + number);
            return false;
        }
        addPlaylistLocked(t, p->attribute("loopatend", ""), p->attribute("shuffle", ""),
                          p->attribute("priority", ""), name);
        return true;
    } else if (type == "relay") {
        const xmlNode* r = firstChild(event, "relay");
        if (!r) {
            kCalendarTag.error("Bad entry. Missing relay subtag for entry number " + number);
            return false;
        }
        addRelayLocked(t, r->attribute("url", ""), r->attribute("priority", ""));
        return true;
    } else if (type == "dj") {
        const xmlNode* d = firstChild(event, "dj");
        if (!d) {
            kCalendarTag.error("Bad entry. Missing dj subtag for entry number " + number);
            return false;
        }
        const std::string name = trim(d->text());
        if (name.empty()) {
            kCalendarTag.error("Bad entry. dj name is empty for entry number " + number);
            return false;
        }
        addDJLocked(t, d->attribute("archive", ""), name);
        return true;
    }
    kCalendarTag.error("Bad entry type (" + type + ") for entry number " + number);
    return false;
}

std::size_t calendarManager::readEvents(const std::string& document, std::string& passedOver) {
    std::unique_ptr<xmlNode> root = xmlNode::parseString(document);
    if (!root) throw std::runtime_error("xml parse failed");
    // Under another root nothing is read: all of it would be lost.
    if (root->name() != "eventlist") return root->children().size();
    notKept unread;
    unread.comments(document);
    unread.attributes(*root, {});
    std::size_t skipped = 0;
    int n = 0;
    for (const xmlNode* event : root->children()) {
        if (event->name() != "event") {
            unread.element(*event);
            continue;
        }
        const std::string number = std::to_string(n++);
        // What the add operations refuse (an empty url among them) costs
        // only that entry.
        bool added = false;
        try {
            added = readEvent(*event, number);
        } catch (const std::exception& e) {
            kCalendarTag.warning("Bad entry. " + std::string(e.what()) + " for entry number " + number);
        }
        if (!added) {
            ++skipped;
            continue;
        }
        const std::string type = event->attribute("type", "");
        const xmlNode* cal = firstChild(*event, "calendar");
        const xmlNode* kind = firstChild(*event, type.c_str());
        unread.attributes(*event, {"type"});
        unread.childrenBut(*event, {cal, kind});
        unread.attributes(*cal, {"startdate", "enddate", "starttime", "duration", "timeoffset", "repeat"});
        unread.childrenBut(*cal, {});
        if (type == "playlist") unread.attributes(*kind, {"loopatend", "shuffle", "priority"});
        if (type == "dj") unread.attributes(*kind, {"archive"});
        if (type == "relay") unread.attributes(*kind, {"url", "priority"});
        unread.childrenBut(*kind, {});
    }
    passedOver = unread.text();
    return skipped;
}

bool calendarManager::loadCalendarFile(const std::string& path) {
    stackLock guard(m_lock);
    m_events.clear();
    m_filePath = path;
    m_fileState = fileState::failed;
    m_skipped = 0;
    m_notKept.clear();
    m_copyPath.clear();
    m_copyNotice.clear();
    bool loaded = false;
    try {
        bool absent = false;
        std::string bytes;
        try {
            bytes = readWholeFileTHROW(path, absent);
        } catch (...) {
            if (absent) m_fileState = fileState::absent;
            throw;
        }
        m_fileHash = hashOf(bytes);
        m_skipped = readEvents(bytes, m_notKept);
        m_fileState = fileState::read;
        loaded = true;
    } catch (const std::exception& e) {
        // A station without a calendar is a normal set-up: only a file that is
        // there and cannot be read is an error.
        const std::string line = "Could not load calendar file (" + path + ") " + e.what();
        if (m_fileState == fileState::absent)
            kCalendarTag.info(line);
        else
            kCalendarTag.error(line);
    } catch (...) {
        kCalendarTag.error("Could not load calendar file (" + path + ") due to an unknown exception");
    }
    m_savedText = fileText();
    return loaded;
}

std::string calendarManager::replaceRefusal(const std::string& path) const {
    if (path != m_filePath || m_fileState == fileState::unknown) return std::string();
    if (m_fileState == fileState::failed) return "it failed to load";
    const std::string changed = "it changed on disk since it was read";
    struct stat st;
    if (m_fileState == fileState::absent) return ::lstat(path.c_str(), &st) == 0 ? changed : std::string();
    try {
        bool absent = false;
        if (hashOf(readWholeFileTHROW(path, absent)) != m_fileHash) return changed;
    } catch (const std::exception&) {
        return changed;
    }
    // What the reader skipped would be lost with the file.
    if (m_skipped == 1) return "1 of its entries could not be read";
    if (m_skipped > 1) return std::to_string(m_skipped) + " of its entries could not be read";
    return std::string();
}

bool calendarManager::holdsCredentials() const {
    for (const auto& e : m_events) {
        const calendarEntry_relay* relay = dynamic_cast<const calendarEntry_relay*>(e.second.get());
        if (relay && findUserInfo(relay->m_url).length != 0) return true;
    }
    return false;
}

std::string calendarManager::writeCopyTHROW(const std::string& path, const std::string& text) {
    fileReplaceOptions options;
    options.ownerOnly = holdsCredentials();
    // No more readable than the file it stands beside.
    options.newFileMode = modeOf(path);
    try {
        if (!m_copyPath.empty()) return replaceFileTHROW(m_copyPath, text, options), m_copyPath;
        const time_t now = m_clock();
        struct tm local;
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        options.mustBeNew = true;
        for (int n = 1; n < 100; ++n) {
            const std::string copy = path + "." + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
            try {
                replaceFileTHROW(copy, text, options);
                m_copyPath = copy;
                return copy;
            } catch (const fileReplaceError& e) {
                if (e.error() != EEXIST) throw;
            }
        }
    } catch (const fileReplaceError& e) {
        rethrowReplaceError(e);
    }
    throw std::runtime_error("Could not find a free name beside " + path);
}

bool calendarManager::writeCalendarFile(const std::string& path, std::string* why) {
    stackLock guard(m_lock);
    const std::string text = fileText();
    const bool loadedHere = path == m_filePath && m_fileState != fileState::unknown;
    std::string error;
    try {
        if (loadedHere && text == m_savedText) {
            // Nothing new: the file (or this run's copy) already holds it. A
            // file that was not there is made, which loses nothing.
            struct stat st;
            if (!m_copyNotice.empty()) {
                error = m_copyNotice;
            } else if (m_fileState != fileState::absent || ::lstat(path.c_str(), &st) == 0) {
                return true;
            }
        }
        if (error.empty()) {
            const std::string refusal = replaceRefusal(path);
            if (refusal.empty()) {
                fileReplaceOptions options;
                options.ownerOnly = holdsCredentials();
                try {
                    replaceFileTHROW(path, text, options);
                } catch (const fileReplaceError& e) {
                    rethrowReplaceError(e);
                }
                if (loadedHere && !m_notKept.empty())
                    kCalendarTag.warning("Calendar file " + path + " was rewritten without what its reader passes "
                                         "over: " + m_notKept);
                m_filePath = path;
                m_fileState = fileState::read;
                m_fileHash = hashOf(text);
                m_skipped = 0;
                m_notKept.clear();
                m_savedText = text;
                m_copyNotice.clear();
                return true;
            }
            error = "Calendar file " + path + " was not overwritten because " + refusal;
            try {
                error += "; the calendar was written to " + writeCopyTHROW(path, text);
                // Kept there: a restart that was refused for it may go next time.
                m_savedText = text;
                m_copyNotice = error;
            } catch (const std::exception& e) {
                error += "; the calendar could not be written beside it: " + std::string(e.what()) +
                         "; the calendar's changes were not saved";
            }
        }
    } catch (const std::exception& e) {
        error = std::string(e.what()) + "; the calendar's changes were not saved";
    } catch (...) {
        error = "Unknown exception; the calendar's changes were not saved";
    }
    kCalendarTag.error(error);
    if (why) *why = error;
    return false;
}

bool calendarManager::hasUnsavedChanges() {
    stackLock guard(m_lock);
    return fileText() != m_savedText;
}

std::string calendarManager::copyNotice() {
    stackLock guard(m_lock);
    return m_copyNotice;
}
