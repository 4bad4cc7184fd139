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
    // Replaces the file through the one replace step (owner-only when a relay
    // URL holds a password), only when the events changed since the file was
    // read or last written, or the file was not there. The file last loaded
    // is replaced only while it still holds what was read (or last written)
    // and the reader skipped none of its entries; otherwise the calendar goes
    // to this run's one copy beside it. False with the logged error in *why,
    // also while the events are only in that copy.
    bool writeCalendarFile(const std::string& path, std::string* why = nullptr);
    // Whether the events differ from what was last loaded or written, to the
    // file or to the copy beside it.
    bool hasUnsavedChanges();
    // Empty while the file holds the events; else where they went instead,
    // as writeCalendarFile reported it.
    std::string copyNotice();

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
    // The number of entries skipped; passedOver: what the reader did not take
    // of the good ones (comments, unknown elements and attributes).
    std::size_t readEvents(const std::string& document, std::string& passedOver);
    // False when the entry was skipped (its line logged).
    bool readEvent(const xmlNode& event, const std::string& number);
    std::string fileText() const;
    bool holdsCredentials() const;
    // This run's copy beside path, made at the first call and replaced after.
    std::string writeCopyTHROW(const std::string& path, const std::string& text);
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
    std::size_t m_skipped = 0;   // entries the load skipped
    std::string m_notKept;       // what the load passed over in the good entries
    std::string m_savedText;     // fileText() when last loaded or written
    std::string m_copyPath;      // this run's copy beside the file, once made
    std::string m_copyNotice;    // why the events are in that copy; empty while in the file
};

// Created and deleted by the main body; null outside a run.
extern calendarManager* g_calendarManager;
