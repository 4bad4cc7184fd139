#pragma once
// The calendar: every scheduled playlist, DJ and relay event under an id from
// 1 (ids are never reused while the manager lives), the calendar file, and
// the schedule pass that the main loop runs after every wake-up.
//
// Threads: everything on the main thread except deactivateByID, which the
// playlist manager calls from the decode thread after releasing its own lock.
// One lock guards the manager and is held while events call their targets, so
// it always comes before the playlist manager's, the DJ manager's and the
// relay's locks.

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programming/calendarDeactivation.h"
#include "support/sync.h"

class calendarEntry;
class calendarTargets;
class xmlNode;

class calendarManager final : public calendarDeactivation {
public:
    typedef std::function<time_t()> clockFunction;

    // targets: what events switch (not owned; null until setTargets, and
    // events then do nothing). clock: the current time, time() when empty.
    explicit calendarManager(calendarTargets* targets = nullptr, clockFunction clock = clockFunction());
    ~calendarManager() override;
    calendarManager(const calendarManager&) = delete;
    calendarManager& operator=(const calendarManager&) = delete;

    void setTargets(calendarTargets* targets);

    // Deletes every event without deactivating it; ids go on counting.
    void clear();
    // Empty strings take the defaults; each returns the new id. Throw
    // "Playlist name cannot be empty", "DJ name cannot be empty" and
    // "Relay url cannot be empty".
    int addPlaylistEvent(const std::string& startDate, const std::string& endDate, const std::string& startTime,
                         const std::string& duration, const std::string& timeOffset, const std::string& repeat,
                         const std::string& loopAtEnd, const std::string& shuffle, const std::string& priority,
                         const std::string& name);
    int addDJEvent(const std::string& startDate, const std::string& endDate, const std::string& startTime,
                   const std::string& duration, const std::string& timeOffset, const std::string& repeat,
                   const std::string& archive, const std::string& name);
    int addRelayEvent(const std::string& startDate, const std::string& endDate, const std::string& startTime,
                      const std::string& duration, const std::string& timeOffset, const std::string& repeat,
                      const std::string& url, const std::string& priority);
    // Deactivate, then delete. Throw "id value is out of range" (id < 1) and "id not found".
    void removeEvent(int id);
    // Every DJ event of that login; an error with one is logged and the rest go on.
    void removeEventsFor(const std::string& djName);
    // Deactivates and keeps it. Same errors as removeEvent.
    void abortEvent(int id);
    void deactivateAll();
    // Every event's list XML in id order.
    std::string listEvents();
    // Queues the id; the next timeSlice deactivates it. Ids below 1 are ignored.
    void deactivateByID(int calendarId) override;

    // The schedule pass.
    void timeSlice();

    // True when the whole file was read. An entry that cannot be used is
    // skipped with its line; what was read before a failure of the file stays.
    bool loadCalendarFile(const std::string& path);
    // Replaces the file through a temporary file and a rename. The file last
    // loaded is replaced only while it still holds what was read (or what was
    // last written); after a failed load or a change on disk the calendar goes
    // to a new file beside it instead. False with the logged error in *why.
    bool writeCalendarFile(const std::string& path, std::string* why = nullptr);
    // Whether the events differ from what was last loaded or written, to the
    // file or to a new file beside it.
    bool hasUnsavedChanges();

    // The ids in order, for tests and the status.
    std::vector<int> ids();
    // Whether the event is on the air; false for an unknown id.
    bool isActive(int id);

private:
    enum class verdict { keep, remove };
    // The six calendar attributes of an event, as given.
    struct timing {
        std::string startDate, endDate, startTime, duration, timeOffset, repeat;
    };
    // The add operations for a caller that holds the lock (the file loader
    // among them): defaults filled in, the name checked, the next id taken.
    int addPlaylistLocked(const timing& t, const std::string& loopAtEnd, const std::string& shuffle,
                          const std::string& priority, const std::string& name);
    int addDJLocked(const timing& t, const std::string& archive, const std::string& name);
    int addRelayLocked(const timing& t, const std::string& url, const std::string& priority);
    int addLocked(std::unique_ptr<calendarEntry> entry, const char* kind);
    // Throws "The field <name> ..." for a date or time that is given but
    // cannot be read, or a repeat that is no whole number.
    static void checkTimingTHROW(const timing& t);
    void readEvents(const std::string& document);
    void readEvent(const xmlNode& event, const std::string& number);
    std::string fileText() const;
    // Empty when the file at path may be replaced, else why not.
    std::string replaceRefusal(const std::string& path) const;
    verdict evaluateEntry(calendarEntry& e, const struct tm& local, time_t now);
    calendarEntry& findTHROW(int id);
    void removeLocked(int id);

    WEX_namespace::mutex m_lock;
    std::map<int, std::unique_ptr<calendarEntry>> m_events;
    int m_nextId = 1;
    std::vector<int> m_deferredDeactivations;
    calendarTargets* m_targets;
    clockFunction m_clock;

    // What the file last loaded held, to tell whether it may be replaced.
    enum class fileState { unknown, absent, read, failed };
    std::string m_filePath;
    fileState m_fileState = fileState::unknown;
    std::size_t m_fileHash = 0;
    std::string m_savedText;  // fileText() when last loaded or written
};

// Created and deleted by the main body; null outside a run.
extern calendarManager* g_calendarManager;
