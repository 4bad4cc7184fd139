#include "programming/calendarManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/config.h"
#include "programming/calendarEntry.h"
#include "programming/calendarLog.h"
#include "programming/calendarTargets.h"
#include "support/fieldText.h"
#include "support/stringUtils.h"

calendarManager* g_calendarManager = nullptr;

namespace {

// Stands in while the manager has no targets: nothing can be put on the air.
class noTargets final : public calendarTargets {
public:
    bool activatePlaylist(int, const uniString::utf8&, bool, int, bool, int, time_t) override { return false; }
    void deactivatePlaylist(int) override {}
    bool enableDJ(const std::string&, bool) override { return false; }
    void disableDJ(const std::string&) override {}
    void addRelayEvent(const std::string&, int) override {}
    void removeRelayEvent(const std::string&, int) override {}
};

noTargets g_noTargets;

std::string orDefault(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

void debugLine(const calendarEntry& e, const std::string& text) {
    if (g_config.calendardebug()) kCalendarTag.debug("id=" + std::to_string(e.m_id) + text);
}

// Today's date with the time of day of `clock`, as mktime gives it.
time_t todayAt(const struct tm& local, const struct tm& clock, int isdst) {
    struct tm t = local;
    t.tm_hour = clock.tm_hour;
    t.tm_min = clock.tm_min;
    t.tm_sec = clock.tm_sec;
    t.tm_isdst = isdst;
    return mktime(&t);
}

// Local clock readings as seconds of a clock without daylight saving, so
// that wall-clock times can be stepped and compared.
time_t wallSeconds(const struct tm& t) {
    struct tm u = t;
    return timegm(&u);
}

// The instants at which the local clock reads the wall time, in order: none
// in the hour that spring skips, two in the hour that autumn repeats.
int instantsAt(time_t wall, time_t out[2]) {
    struct tm w;
    gmtime_r(&wall, &w);
    int n = 0;
    for (int dst = 0; dst <= 1; ++dst) {
        struct tm t = w;
        t.tm_isdst = dst;
        const time_t instant = mktime(&t);
        if (instant == static_cast<time_t>(-1)) continue;
        struct tm back;
        localtime_r(&instant, &back);
        if (wallSeconds(back) != wall || (n == 1 && out[0] == instant)) continue;
        out[n++] = instant;
    }
    if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
    return n;
}

// The start of a one-time or weekly run: the instant the clock shows the
// wall time. A time the clock shows twice (autumn) is taken in the pass the
// clock is in now, so that an event added during the repeated hour still
// runs; one the clock skips (spring) is where the library puts it.
time_t startInstant(const struct tm& wall, const struct tm& local) {
    time_t at[2];
    const int n = instantsAt(wallSeconds(wall), at);
    if (n == 0) {
        struct tm t = wall;
        t.tm_isdst = -1;
        return mktime(&t);
    }
    if (n == 2) {
        struct tm second;
        localtime_r(&at[1], &second);
        if (second.tm_gmtoff == local.tm_gmtoff) return at[1];
    }
    return at[0];
}

long offsetAt(time_t t) {
    struct tm l;
    localtime_r(&t, &l);
    return l.tm_gmtoff;
}

// The first instant after from, up to limit, with another UTC offset than
// from has; limit when there is none. Zones change their offset at most a
// few times a year, so a change and its undoing never fall within limit.
time_t nextOffsetChange(time_t from, time_t limit) {
    const long o = offsetAt(from);
    if (offsetAt(limit) == o) return limit;
    time_t lo = from, hi = limit;  // offset o at lo, another at hi
    while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == o ? lo : hi) = mid;
    }
    return hi;
}

// A periodic event runs at the instants at which the clock shows a wall
// time anchor + k × period of today: a daily period stays at its time of
// day, and a period within the hour that autumn repeats runs in both of
// its passes, so that it keeps its pace in real time. A longer one runs
// in the first pass only (a daily event runs once a day). The first such
// instant after the last run, or false when today holds no more.
//
// The instants are walked in spans of one UTC offset, in which the wall
// time is the instant plus that offset.
bool nextPeriodicRun(const struct tm& local, const struct tm& anchorTime, long long period, time_t lastRun,
                     time_t& next) {
    struct tm day = local;
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    const time_t dayStart = wallSeconds(day);
    const time_t dayEnd = dayStart + 86400;
    const time_t anchor = dayStart + anchorTime.tm_hour * 3600LL + anchorTime.tm_min * 60LL + anchorTime.tm_sec;
    // An instant whose wall time is today lies within a day of it.
    time_t t = std::max<time_t>(lastRun + 1, dayStart - 86400);
    const time_t end = dayEnd + 86400;

    long o = offsetAt(t);
    // The wall times the clock shows a second time in this span: after a
    // change that turned it back less than three hours before t.
    time_t againUntil = 0;
    long repeated = 0;
    const time_t back = t - 3 * 3600;
    if (offsetAt(back) > o) {
        const time_t change = nextOffsetChange(back, t);
        repeated = offsetAt(back) - offsetAt(change);
        againUntil = change + offsetAt(back);
    }
    while (t < end) {
        const time_t spanEnd = nextOffsetChange(t, std::min<time_t>(end, t + 86400));
        time_t low = std::max<time_t>(t + o, anchor);
        if ((period <= 0 || period > repeated) && low < againUntil) low = againUntil;
        time_t wall = anchor;
        if (period > 0) wall = anchor + (low - anchor + period - 1) / period * period;
        if (wall >= low && wall < spanEnd + o && wall < dayEnd) {
            next = wall - o;
            return true;
        }
        if (spanEnd >= end) break;
        const long before = o;
        o = offsetAt(spanEnd);
        repeated = before > o ? before - o : 0;
        againUntil = before > o ? spanEnd + before : 0;
        t = spanEnd;
    }
    return false;
}

} // namespace

calendarManager::calendarManager(calendarTargets* targets, clockFunction clock)
    : m_targets(targets), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = [] { return time(nullptr); };
}

calendarManager::~calendarManager() { clear(); }

void calendarManager::setTargets(calendarTargets* targets) {
    stackLock guard(m_lock);
    m_targets = targets;
}

void calendarManager::clear() {
    stackLock guard(m_lock);
    m_events.clear();
}

namespace {

// An empty text takes the default; anything else must be a whole number
// (signed when allowed) that fits an int.
void checkWholeNumberTHROW(const char* field, const std::string& text, bool allowSign) {
    if (text.empty()) return;
    const std::size_t digits = allowSign && text[0] == '-' ? 1 : 0;
    const bool whole = text.size() > digits && text.size() - digits <= 9 &&
                       text.find_first_not_of("0123456789", digits) == std::string::npos;
    if (!whole) throw std::runtime_error(std::string("The field ") + field + " is not a whole number that fits");
}

} // namespace

int calendarManager::addLocked(std::unique_ptr<calendarEntry> entry, const char* kind) {
    const int id = entry->m_id;
    kCalendarTag.info(std::string("Adding ") + kind + " event " + entry->toString());
    m_events[id] = std::move(entry);
    ++m_nextId;
    return id;
}

void calendarManager::checkTimingTHROW(const timing& t) {
    const char* bad = unreadableTimeField(t.startDate, t.endDate, t.startTime, t.duration, t.timeOffset, t.repeat);
    if (bad) throw std::runtime_error(std::string("The field ") + bad + " is not a date (yyyy/mm/dd) or time "
                                      "(hh:mm:ss) that fits");
    checkWholeNumberTHROW("repeat", t.repeat, false);
}

// Names are kept as the calendar file gives them back: without surrounding
// blanks, which its reader (like the configuration's) trims.
int calendarManager::addPlaylistLocked(const timing& t, const std::string& loopAtEnd, const std::string& shuffle,
                                       const std::string& priority, const std::string& givenName) {
    const std::string name = trim(givenName);
    if (name.empty()) throw std::runtime_error("Playlist name cannot be empty");
    checkFieldTextTHROW("name", givenName);
    checkTimingTHROW(t);
    checkWholeNumberTHROW("priority", priority, true);
    return addLocked(std::unique_ptr<calendarEntry>(new calendarEntry_playlist(
                         m_nextId, t.startDate, t.endDate, t.startTime, t.duration, t.timeOffset,
                         orDefault(t.repeat, "0"), orDefault(loopAtEnd, "0"), orDefault(shuffle, "inherit"),
                         orDefault(priority, "1"), uniString::utf8(name), m_clock())),
                     "playlist");
}

int calendarManager::addDJLocked(const timing& t, const std::string& archive, const std::string& givenName) {
    const std::string name = trim(givenName);
    if (name.empty()) throw std::runtime_error("DJ name cannot be empty");
    checkFieldTextTHROW("name", givenName);
    checkTimingTHROW(t);
    return addLocked(std::unique_ptr<calendarEntry>(new calendarEntry_dj(
                         m_nextId, t.startDate, t.endDate, t.startTime, t.duration, t.timeOffset,
                         orDefault(t.repeat, "0"), orDefault(archive, "inherit"), uniString::utf8(name), m_clock())),
                     "DJ");
}

int calendarManager::addRelayLocked(const timing& t, const std::string& url, const std::string& priority) {
    // A URL of blanks would fail every second for ever.
    if (isBlankText(url)) throw std::runtime_error("Relay url cannot be empty");
    checkFieldTextTHROW("url", url);
    checkTimingTHROW(t);
    checkWholeNumberTHROW("priority", priority, true);
    return addLocked(std::unique_ptr<calendarEntry>(new calendarEntry_relay(
                         m_nextId, t.startDate, t.endDate, t.startTime, t.duration, t.timeOffset,
                         orDefault(t.repeat, "0"), url, std::atoi(orDefault(priority, "1").c_str()), m_clock())),
                     "relay");
}

int calendarManager::addPlaylistEvent(const std::string& startDate, const std::string& endDate,
                                      const std::string& startTime, const std::string& duration,
                                      const std::string& timeOffset, const std::string& repeat,
                                      const std::string& loopAtEnd, const std::string& shuffle,
                                      const std::string& priority, const std::string& name) {
    stackLock guard(m_lock);
    return addPlaylistLocked({startDate, endDate, startTime, duration, timeOffset, repeat}, loopAtEnd, shuffle,
                             priority, name);
}

int calendarManager::addDJEvent(const std::string& startDate, const std::string& endDate,
                                const std::string& startTime, const std::string& duration,
                                const std::string& timeOffset, const std::string& repeat,
                                const std::string& archive, const std::string& name) {
    stackLock guard(m_lock);
    return addDJLocked({startDate, endDate, startTime, duration, timeOffset, repeat}, archive, name);
}

int calendarManager::addRelayEvent(const std::string& startDate, const std::string& endDate,
                                   const std::string& startTime, const std::string& duration,
                                   const std::string& timeOffset, const std::string& repeat,
                                   const std::string& url, const std::string& priority) {
    stackLock guard(m_lock);
    return addRelayLocked({startDate, endDate, startTime, duration, timeOffset, repeat}, url, priority);
}

calendarEntry& calendarManager::findTHROW(int id) {
    if (id < 1) throw std::runtime_error("id value is out of range");
    const auto it = m_events.find(id);
    if (it == m_events.end()) throw std::runtime_error("id not found");
    return *it->second;
}

void calendarManager::removeLocked(int id) {
    calendarEntry& e = findTHROW(id);
    e.deactivate(m_targets ? *m_targets : g_noTargets);
    kCalendarTag.info("Removing event " + e.toString());
    m_events.erase(id);
}

void calendarManager::removeEvent(int id) {
    stackLock guard(m_lock);
    removeLocked(id);
}

void calendarManager::removeEventsFor(const std::string& djName) {
    stackLock guard(m_lock);
    std::vector<int> found;
    for (const auto& e : m_events) {
        const calendarEntry_dj* dj = dynamic_cast<const calendarEntry_dj*>(e.second.get());
        if (dj && dj->m_djName == uniString::utf8(djName)) found.push_back(e.first);
    }
    for (int id : found) {
        try {
            removeLocked(id);
        } catch (const std::exception& ex) {
            kCalendarTag.error(ex.what());
        }
    }
}

void calendarManager::abortEvent(int id) {
    stackLock guard(m_lock);
    findTHROW(id).deactivate(m_targets ? *m_targets : g_noTargets);
}

void calendarManager::deactivateAll() {
    stackLock guard(m_lock);
    for (auto& e : m_events)
        if (e.second->isActive()) e.second->deactivate(m_targets ? *m_targets : g_noTargets);
}

std::string calendarManager::listEvents() {
    stackLock guard(m_lock);
    std::string xml;
    for (const auto& e : m_events) xml += e.second->toXML(false);
    return xml;
}

void calendarManager::deactivateByID(int calendarId) {
    if (calendarId <= 0) return;
    stackLock guard(m_lock);
    if (m_events.find(calendarId) == m_events.end()) {
        kCalendarTag.error("deactivateByID id " + std::to_string(calendarId) + " not found");
        return;
    }
    m_deferredDeactivations.push_back(calendarId);
}

std::vector<int> calendarManager::ids() {
    stackLock guard(m_lock);
    std::vector<int> out;
    for (const auto& e : m_events) out.push_back(e.first);
    return out;
}

bool calendarManager::isActive(int id) {
    stackLock guard(m_lock);
    const auto it = m_events.find(id);
    return it != m_events.end() && it->second->isActive();
}

void calendarManager::timeSlice() {
    stackLock guard(m_lock);
    calendarTargets& targets = m_targets ? *m_targets : g_noTargets;
    try {
        if (g_config.calendardebug()) kCalendarTag.debug("timeSlice");
        const time_t now = m_clock();
        struct tm local;
        localtime_r(&now, &local);

        std::vector<int> deferred;
        deferred.swap(m_deferredDeactivations);
        for (int id : deferred) {
            const auto it = m_events.find(id);
            if (it == m_events.end()) {
                kCalendarTag.error("timeSlice id " + std::to_string(id) + " not found");
                continue;
            }
            debugLine(*it->second, " Deactivating. deferred deactivate from playlistmgr.");
            it->second->deactivate(targets);
        }

        std::vector<int> removals;
        // One event that cannot be evaluated (a start before 1970) is logged
        // at every pass, but the others are still evaluated.
        for (auto& e : m_events) {
            try {
                if (evaluateEntry(*e.second, local, now) == verdict::remove) removals.push_back(e.first);
            } catch (const std::exception& ex) {
                kCalendarTag.error(std::string("timeSlice ") + ex.what());
            }
        }
        for (int id : removals) {
            kCalendarTag.info("Removing event " + m_events[id]->toString());
            m_events.erase(id);
        }
    } catch (const std::exception& ex) {
        kCalendarTag.error(std::string("timeSlice ") + ex.what());
    } catch (...) {
        kCalendarTag.error("timeSlice Unknown exception");
    }
}

calendarManager::verdict calendarManager::evaluateEntry(calendarEntry& e, const struct tm& local, time_t now) {
    calendarTargets& targets = m_targets ? *m_targets : g_noTargets;
    verdict result = verdict::keep;

    if (e.isActive()) {
        debugLine(e, " is active. running deactivation check");
        if (e.m_hasDuration) {
            if (now > e.m_scheduledStart + e.m_duration) {
                debugLine(e, " Deactivating. duration exceeded");
                e.deactivate(targets);
            }
        } else if (e.m_hasEndDate && dateAfter(local, e.m_endDate)) {
            debugLine(e, " Deactivating. end date exceeded");
            e.deactivate(targets);
        }
        if (e.isActive()) return verdict::keep;
    }

    const bool finishedOnce = e.m_repeat == 0 && e.m_runCount != 0;
    if (!finishedOnce) {
        debugLine(e, " is not active. running activation check.");
        bool attempted = false;
        bool activated = false;
        bool due = true;
        if (e.m_hasStartDate && dateAfter(e.m_startDate, local)) due = false;
        if (due) debugLine(e, " start date range is ok");
        if (due && e.m_hasEndDate && dateAfter(local, e.m_endDate)) due = false;
        if (due) debugLine(e, " end date range is ok");

        if (due && e.m_repeat == 0) {
            debugLine(e, " is a non-repeating event");
            if (e.m_hasStartDate && !sameDate(e.m_startDate, local)) {
                due = false;
            } else {
                debugLine(e, " start date is today");
                debugLine(e, " has not yet run");
                struct tm startTm = e.m_hasStartDate ? e.m_startDate : local;
                if (!e.m_hasStartDate) {
                    startTm.tm_hour = e.m_startDate.tm_hour;
                    startTm.tm_min = e.m_startDate.tm_min;
                    startTm.tm_sec = e.m_startDate.tm_sec;
                }
                const time_t start = startInstant(startTm, local);
                if (start < 0) throw std::runtime_error("Fatal date/time conversion error");
                if (now >= start && (!e.m_hasDuration || now < start + e.m_duration)) {
                    debugLine(e, " non-repeating event activating.");
                    attempted = true;
                    activated = e.activate(targets, local, now, start);
                }
            }
        } else if (due && !e.isPeriodic()) {
            debugLine(e, " is a repeating event");
            if ((e.m_repeat & (1 << local.tm_wday)) == 0) {
                due = false;
            } else {
                debugLine(e, " repeating event day of week matches");
                if (sameDate(e.m_lastRun, local)) {
                    due = false;
                } else {
                    debugLine(e, " repeating event not yet run today");
                    struct tm startTm = local;
                    startTm.tm_hour = e.m_startDate.tm_hour;
                    startTm.tm_min = e.m_startDate.tm_min;
                    startTm.tm_sec = e.m_startDate.tm_sec;
                    const time_t start = startInstant(startTm, local);
                    if (start < 0)
                        throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(e.m_id));
                    if (now >= start && (!e.m_hasDuration || now < start + e.m_duration)) {
                        debugLine(e, " repeating event activating.");
                        attempted = true;
                        activated = e.activate(targets, local, now, start);
                    }
                }
            }
        } else if (due) {
            debugLine(e, " is a time periodic event");
            if (e.m_repeat != 128 && (e.m_repeat & (1 << local.tm_wday)) == 0) {
                due = false;
            } else {
                debugLine(e, " time periodic event day of week matches");
                struct tm midnight;
                std::memset(&midnight, 0, sizeof midnight);
                const struct tm& anchorTime = e.m_hasTimeOffset ? e.m_timeOffset : midnight;
                if (todayAt(local, anchorTime, -1) < 0)
                    throw std::runtime_error("Fatal date/time conversion error (next). id=" + std::to_string(e.m_id));
                // The last run keeps the daylight-saving state it had: in the
                // hour that autumn repeats, -1 could read it an hour early.
                struct tm last = e.m_lastRun;
                const time_t lastRun = mktime(&last);
                if (lastRun < 0)
                    throw std::runtime_error("Fatal date/time conversion error (last). id=" + std::to_string(e.m_id));
                const long long period =
                    e.m_startDate.tm_hour * 3600LL + e.m_startDate.tm_min * 60LL + e.m_startDate.tm_sec;
                time_t anchor = 0;
                if (!nextPeriodicRun(local, anchorTime, period, lastRun, anchor)) due = false;
                if (due && now >= anchor) {
                    debugLine(e, " time periodic event activating.");
                    attempted = true;
                    activated = e.activate(targets, local, now, anchor);
                }
            }
        }

        if (attempted && activated) return verdict::keep;
        if (attempted && !e.isPeriodic()) result = verdict::remove;
    }

    debugLine(e, " is not active. Checking for removal");
    if (e.m_hasEndDate && dateAfter(local, e.m_endDate)) {
        debugLine(e, " end date passed. removing");
        result = verdict::remove;
    }
    if (e.m_repeat == 0 && e.m_runCount != 0) {
        debugLine(e, " non-repating event concluded. removing");
        result = verdict::remove;
    }
    return result;
}
