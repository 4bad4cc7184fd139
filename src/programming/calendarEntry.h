#pragma once
// One calendar event: when a playlist, a DJ account or a relayed stream goes
// on and off the air. Built from the strings of the calendar file or the admin
// API (construction never fails: unparsable dates and times count as absent,
// numbers are read like atoi), written back as XML and as a one-line debug
// text. The calendar manager owns the events and touches them on the main
// thread only, under its lock.

#include <ctime>
#include <string>

#include "support/uniString.h"

class calendarTargets;

class calendarEntry {
public:
    // created: the time of creation; a periodic event counts its runs from it.
    calendarEntry(int id, const std::string& startDate, const std::string& endDate, const std::string& startTime,
                  const std::string& duration, const std::string& timeOffset, const std::string& repeat,
                  time_t created);
    virtual ~calendarEntry() = default;
    calendarEntry(const calendarEntry&) = delete;
    calendarEntry& operator=(const calendarEntry&) = delete;

    // forFile false adds the <active> and <id> lines of the admin API's list.
    virtual std::string toXML(bool forFile) const = 0;
    virtual std::string toString() const = 0;
    // Puts the event on the air through targets; false (event left inactive)
    // when the playlist or DJ side refuses. local is now as local time; start
    // is the scheduled start of this run, from which its duration counts.
    virtual bool activate(calendarTargets& targets, const struct tm& local, time_t now, time_t start);
    // Takes it off the air; also called for events that are not on it.
    virtual void deactivate(calendarTargets& targets);

    bool isActive() const noexcept { return m_active; }

    // Bit 7 of the lowest byte: repeats every starttime from a daily anchor.
    bool isPeriodic() const noexcept { return (m_repeat & 0x80) != 0; }

    struct tm m_startDate;  // date of startdate, time of day of starttime
    struct tm m_endDate;
    int m_duration = 0;      // seconds
    struct tm m_timeOffset;  // hour, minute, second only
    bool m_hasStartDate = false;
    bool m_hasEndDate = false;
    bool m_hasDuration = false;
    bool m_hasTimeOffset = false;
    int m_repeat = 0;  // 0 once; weekday bits (1 Sunday .. 64 Saturday); 128 periodic
    int m_id = 0;
    int m_runCount = 0;
    struct tm m_lastRun;
    time_t m_scheduledStart = 0;
    bool m_active = false;

protected:
    // The calendar element, the closing line and the base debug text.
    std::string calendarXML() const;
    std::string baseString() const;
    // Base activation: on the air, the run recorded.
    bool markActive(const struct tm& local, time_t start);
};

class calendarEntry_playlist final : public calendarEntry {
public:
    calendarEntry_playlist(int id, const std::string& startDate, const std::string& endDate,
                           const std::string& startTime, const std::string& duration, const std::string& timeOffset,
                           const std::string& repeat, const std::string& loopAtEnd, const std::string& shuffle,
                           const std::string& priority, const uniString::utf8& name, time_t created);
    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    bool activate(calendarTargets& targets, const struct tm& local, time_t now, time_t start) override;
    void deactivate(calendarTargets& targets) override;

    bool m_loopAtEnd = false;
    int m_shuffle = 2;  // 0 off, 1 on, 2 the shuffle option at activation
    int m_priority = 1;
    uniString::utf8 m_playlist;
};

class calendarEntry_dj final : public calendarEntry {
public:
    calendarEntry_dj(int id, const std::string& startDate, const std::string& endDate, const std::string& startTime,
                     const std::string& duration, const std::string& timeOffset, const std::string& repeat,
                     const std::string& archive, const uniString::utf8& name, time_t created);
    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    bool activate(calendarTargets& targets, const struct tm& local, time_t now, time_t start) override;
    void deactivate(calendarTargets& targets) override;

    uniString::utf8 m_djName;
    int m_archive = 2;  // 0 off, 1 on, 2 the djcapture option at activation
};

class calendarEntry_relay final : public calendarEntry {
public:
    calendarEntry_relay(int id, const std::string& startDate, const std::string& endDate,
                        const std::string& startTime, const std::string& duration, const std::string& timeOffset,
                        const std::string& repeat, const std::string& url, int priority, time_t created);
    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    // Always succeeds: the relay list takes every URL.
    bool activate(calendarTargets& targets, const struct tm& local, time_t now, time_t start) override;
    void deactivate(calendarTargets& targets) override;

    std::string m_url;
    int m_priority = 1;
};

// Date and time helpers of the calendar file. The parsers split on '/' or ':'
// with empty pieces dropped and need exactly three pieces, each blanks and
// 1 to 9 digits; a time must come to at most INT_MAX seconds.
bool parseCalendarDate(struct tm& out, const std::string& text);  // zeroes out first; isdst -1
bool parseCalendarTime(struct tm& out, const std::string& text);  // out unchanged on failure
// The name of the first field that is given but does not parse or names no
// real date or time, or null: a date from 1900/01/01 to 9999/12/31 that the
// calendar has, minutes and seconds below 60, hours below 24 for a time of
// day (starttime and timeoffset; a periodic event's starttime is its period,
// up to 24:00:00), any number of hours for a duration. mktime would move
// 2027/13/45 or 25:00:00 to another day rather than refuse it.
const char* unreadableTimeField(const std::string& startDate, const std::string& endDate,
                                const std::string& startTime, const std::string& duration,
                                const std::string& timeOffset, const std::string& repeat = std::string());
std::string formatDate(const struct tm& t);                       // YYYY/MM/DD
std::string formatTimeOfDay(const struct tm& t);                  // HH:MM:SS
std::string formatDuration(int seconds);                          // hours never wrap: 100:00:00
std::string tmToString(const struct tm& t);
bool dateAfter(const struct tm& a, const struct tm& b);  // by year, month, day
bool sameDate(const struct tm& a, const struct tm& b);
