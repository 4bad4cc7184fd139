// The calendar file: read at start-up, written back by /writeconfig, a
// restart with pending changes and the stop. The file is the operator's: it
// is replaced only while it still holds what the program read or last wrote.
// After a failed load or an edit on disk the program's copy goes to a new
// file beside it, so neither the operator's text nor the program's events
// are lost.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "programming/calendarEntry.h"
#include "programming/calendarLog.h"
#include "programming/calendarManager.h"
#include "support/fileUtils.h"
#include "support/stringUtils.h"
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

// Writes the text into the open file and closes it; on failure the file is
// removed again.
void fillAndCloseTHROW(int fd, const std::string& path, const std::string& text) {
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) return;
    ::unlink(path.c_str());
    throw std::runtime_error("I/O error writing to file");
}

// A failed write leaves the old file as it was: the new text goes to a
// temporary file beside it, which replaces it only once complete.
void replaceFileTHROW(const std::string& path, const std::string& text) {
    if (path.empty()) throw std::runtime_error("Could not open file.");
    std::string tempPath = path + ".XXXXXX";
    const int fd = ::mkostemp(&tempPath[0], O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Could not open file.");
    struct stat st;
    ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    fillAndCloseTHROW(fd, tempPath, text);
    if (std::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempPath.c_str());
        throw std::runtime_error("Could not replace file " + path + " because " + std::strerror(error));
    }
}

// A new file beside path, named by the time and never one that exists.
std::string writeBesideTHROW(const std::string& path, const std::string& text, time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Relay URLs may hold passwords: the copy is no more readable than the file.
    struct stat st;
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    for (int n = 1; n < 100; ++n) {
        const std::string copy = path + "." + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) throw std::runtime_error("Could not open file " + copy + " because " + std::strerror(errno));
        ::fchmod(fd, mode);
        fillAndCloseTHROW(fd, copy, text);
        return copy;
    }
    throw std::runtime_error("Could not find a free name beside " + path);
}

// A time field that is given but does not parse would make the event run
// at other times than the file says (no duration: on the air for ever).
std::string badTimeField(const xmlNode& cal) {
    const char* bad = unreadableTimeField(cal.attribute("startdate", ""), cal.attribute("enddate", ""),
                                          cal.attribute("starttime", ""), cal.attribute("duration", ""),
                                          cal.attribute("timeoffset", ""));
    return bad ? bad : std::string();
}

} // namespace

std::string calendarManager::fileText() const {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
    for (const auto& e : m_events) text += e.second->toXML(true);
    return text + "</eventlist>\n";
}

void calendarManager::readEvent(const xmlNode& event, const std::string& number) {
    const std::string type = event.attribute("type", "");
    const xmlNode* cal = firstChild(event, "calendar");
    if (!cal) {
        kCalendarTag.error("Bad entry. missing calendar node. Entry number " + number);
        return;
    }
    const std::string badField = badTimeField(*cal);
    if (!badField.empty()) {
        kCalendarTag.warning("Bad entry. " + badField + " \"" + cal->attribute(badField, "") +
                             "\" cannot be read for entry number " + number);
        return;
    }
    const timing t{cal->attribute("startdate", ""), cal->attribute("enddate", ""),
                   cal->attribute("starttime", ""), cal->attribute("duration", ""),
                   cal->attribute("timeoffset", ""), cal->attribute("repeat", "")};
    if (type == "playlist") {
        const xmlNode* p = firstChild(event, "playlist");
        if (!p) {
            kCalendarTag.error("Bad entry. Missing playlist subtag for entry number " + number);
            return;
        }
        const std::string name = trim(p->text());
        if (name.empty()) {
            kCalendarTag.error("Bad entry. playlist is empty. Entry number " + number);
            return;
        }
        addPlaylistLocked(t, p->attribute("loopatend", ""), p->attribute("shuffle", ""),
                          p->attribute("priority", ""), name);
    } else if (type == "relay") {
        const xmlNode* r = firstChild(event, "relay");
        if (!r) {
            kCalendarTag.error("Bad entry. Missing relay subtag for entry number " + number);
            return;
        }
        addRelayLocked(t, r->attribute("url", ""), r->attribute("priority", ""));
    } else if (type == "dj") {
        const xmlNode* d = firstChild(event, "dj");
        if (!d) {
            kCalendarTag.error("Bad entry. Missing dj subtag for entry number " + number);
            return;
        }
        const std::string name = trim(d->text());
        if (name.empty()) {
            kCalendarTag.error("Bad entry. dj name is empty for entry number " + number);
            return;
        }
        addDJLocked(t, d->attribute("archive", ""), name);
    } else {
        kCalendarTag.error("Bad entry type (" + type + ") for entry number " + number);
    }
}

void calendarManager::readEvents(const std::string& document) {
    std::unique_ptr<xmlNode> root = xmlNode::parseString(document);
    if (!root) throw std::runtime_error("xml parse failed");
    int n = 0;
    for (const xmlNode* event : root->findNodes("/eventlist/event")) {
        const std::string number = std::to_string(n++);
        // What the add operations refuse (an empty url among them) costs
        // only that entry.
        try {
            readEvent(*event, number);
        } catch (const std::exception& e) {
            kCalendarTag.warning("Bad entry. " + std::string(e.what()) + " for entry number " + number);
        }
    }
}

bool calendarManager::loadCalendarFile(const std::string& path) {
    stackLock guard(m_lock);
    m_events.clear();
    m_filePath = path;
    m_fileState = fileState::failed;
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
        readEvents(bytes);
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
        if (hashOf(readWholeFileTHROW(path, absent)) == m_fileHash) return std::string();
    } catch (const std::exception&) {
    }
    return changed;
}

bool calendarManager::writeCalendarFile(const std::string& path, std::string* why) {
    stackLock guard(m_lock);
    const std::string text = fileText();
    std::string error;
    try {
        const std::string refusal = replaceRefusal(path);
        if (refusal.empty()) {
            replaceFileTHROW(path, text);
            m_filePath = path;
            m_fileState = fileState::read;
            m_fileHash = hashOf(text);
            m_savedText = text;
            return true;
        }
        error = "Calendar file " + path + " was not overwritten because " + refusal;
        try {
            error += "; the calendar was written to " + writeBesideTHROW(path, text, m_clock());
            // Kept there: a restart that was refused for it may go next time.
            m_savedText = text;
        } catch (const std::exception& e) {
            error += "; the calendar could not be written beside it: " + std::string(e.what());
        }
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception";
    }
    kCalendarTag.error(error);
    if (why) *why = error;
    return false;
}

bool calendarManager::hasUnsavedChanges() {
    stackLock guard(m_lock);
    return fileText() != m_savedText;
}
