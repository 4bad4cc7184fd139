/*
 * Turns the text fields of calendar events into broken-down times and flags, writes them back as
 * XML or debug text, and switches events on and off through calendarTargets. The constructors
 * parse leniently and keep going with whatever could be read, while unreadableTimeField applies
 * the strict range checks separately, so a caller that wants bad input refused has to ask it.
 * Activation in the playlist, DJ and relay types calls the target first and then markActive, which
 * records the run. Deactivation calls the target and then the base method, which clears the active
 * flag.
 */
#include "programming/calendarEntry.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "programming/calendarTargets.h"
#include "support/stringUtils.h"
#include "support/urlCredentials.h"
#include "support/xml.h"

namespace {

// Clears the whole struct with memset, so platform-specific members beyond the standard ones start
// at zero too.
struct tm zeroTm() {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// Pads to at least two digits but never cuts: 7 gives "07" and 100 gives "100", which is what lets
// durations exceed 99 hours.
std::string twoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The value is inserted as it stands, so free text must go through escaped first, as the relay URL
// does.
std::string attribute(const std::string& name, const std::string& value) {
    return " " + name + "=\"" + value + "\"";
}

std::string escaped(const std::string& text) { return xmlEscape(uniString::utf8(text)).toStdString(); }

// Counterpart of inheritFrom: 0 and 1 map to themselves and everything else becomes "inherit",
// which inheritFrom reads back as 2, as it does an empty string.
const char* inheritCode(int code) { return code == 1 ? "1" : code == 0 ? "0" : "inherit"; }

int inheritFrom(const std::string& text) { return text == "1" ? 1 : text == "0" ? 0 : 2; }

const char* flag(bool b) { return b ? "1" : "0"; }

// One piece of a date or time: blanks, then 1 to 9 decimal digits and
// nothing else, so that it always fits an int.
bool calendarNumber(const std::string& piece, int& out) {
    const std::size_t start = piece.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    const std::size_t digits = piece.size() - start;
    // The digits must run to the end of the piece, so " 07" is accepted while "7 " and "-7" are
    // not. Results are therefore never negative, and realTime relies on that by testing upper
    // bounds only.
    if (digits > 9 || piece.find_first_not_of("0123456789", start) != std::string::npos) return false;
    out = std::atoi(piece.c_str() + start);
    return true;
}

// The three pieces of text split at the separator.
bool threeNumbers(const std::string& text, char separator, int (&out)[3]) {
    // On failure out may already hold some of the numbers, so callers pass a local array and copy
    // from it only after success.
    const std::vector<std::string> parts = tokenize(text, separator);
    if (parts.size() != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!calendarNumber(parts[i], out[i])) return false;
    return true;
}

} // namespace

bool parseCalendarDate(struct tm& out, const std::string& text) {
    out = zeroTm();
    int n[3];
    if (!threeNumbers(text, '/', n)) return false;
    // struct tm counts years from 1900 and months from 0, so 2027/03/05 is stored as 127, 2, 5.
    // Ranges are not checked here: month 13 is stored as 12, and realDate is what rejects it.
    out.tm_year = n[0] - 1900;
    out.tm_mon = n[1] - 1;
    out.tm_mday = n[2];
    // A negative tm_isdst leaves it to mktime to work out whether daylight saving time applies on
    // that date.
    out.tm_isdst = -1;
    return true;
}

// Writes only the hour, minute and second, so a date already in out survives. The constructor
// depends on this to combine startdate and starttime in one struct.
bool parseCalendarTime(struct tm& out, const std::string& text) {
    int n[3];
    if (!threeNumbers(text, ':', n)) return false;
    // As seconds it must fit an int: a duration is kept so.
    if (n[0] * 3600LL + n[1] * 60LL + n[2] > INT_MAX) return false;
    // With a 32-bit int the longest accepted time is 596523:14:07, exactly 2147483647 seconds. The
    // LL factors above keep the sum itself from overflowing before it is compared.
    out.tm_hour = n[0];
    out.tm_min = n[1];
    out.tm_sec = n[2];
    return true;
}

namespace {

bool realDate(const struct tm& t) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = t.tm_year + 1900;
    // The month must be checked before the return below uses it as an index into kDays.
    if (year < 1900 || year > 9999 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1) return false;
    // February gains its 29th day in 2000 and 2028, but not in 1900 or 2100.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return t.tm_mday <= kDays[t.tm_mon] + (t.tm_mon == 1 && leap ? 1 : 0);
}

// maxHours: the highest hour (23 for a time of day; 24 for a period, as
// 24:00:00 only); below 0, any number of hours.
bool realTime(const struct tm& t, int maxHours) {
    if (t.tm_min > 59 || t.tm_sec > 59) return false;
    if (maxHours < 0) return true;
    if (t.tm_hour <= 23) return t.tm_hour <= maxHours;
    // 24:00:00 passes as a full-day period, while 24:00:01 fails.
    return maxHours == 24 && t.tm_hour == 24 && t.tm_min == 0 && t.tm_sec == 0;
}

} // namespace

// Fields are checked in a fixed order and the first bad one is returned. An empty field counts as
// not given and passes.
const char* unreadableTimeField(const std::string& startDate, const std::string& endDate,
                                const std::string& startTime, const std::string& duration,
                                const std::string& timeOffset, const std::string& repeat) {
    struct tm scratch;
    if (!startDate.empty() && !(parseCalendarDate(scratch, startDate) && realDate(scratch))) return "startdate";
    if (!endDate.empty() && !(parseCalendarDate(scratch, endDate) && realDate(scratch))) return "enddate";
    // Same bit as isPeriodic, read from the raw text because no entry need exist yet: "128" allows
    // 24:00:00 as starttime, "65" (Sunday and Saturday) does not.
    const bool periodic = (std::atoi(repeat.c_str()) & 0x80) != 0;
    const struct {
        const char* name;
        const std::string* text;
        int maxHours;
    } times[] = {{"starttime", &startTime, periodic ? 24 : 23}, {"duration", &duration, -1},
                 {"timeoffset", &timeOffset, 23}};
    for (const auto& t : times) {
        if (t.text->empty()) continue;
        scratch = zeroTm();
        if (!parseCalendarTime(scratch, *t.text) || !realTime(scratch, t.maxHours)) return t.name;
    }
    return nullptr;
}

std::string formatDate(const struct tm& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

std::string formatTimeOfDay(const struct tm& t) {
    return twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec);
}

// Output is normalised: a duration entered as 00:90:00 is held as 5400 seconds and comes back as
// 01:30:00.
std::string formatDuration(int seconds) {
    return twoDigits(seconds / 3600) + ":" + twoDigits((seconds % 3600) / 60) + ":" + twoDigits(seconds % 60);
}

// Prints the raw struct fields, so the year 2027 appears as 127 and January as 0.
std::string tmToString(const struct tm& t) {
    return "year:" + std::to_string(t.tm_year) + ",mon:" + std::to_string(t.tm_mon) +
           ",mday:" + std::to_string(t.tm_mday) + ",hour:" + std::to_string(t.tm_hour) +
           ",min:" + std::to_string(t.tm_min) + ",sec:" + std::to_string(t.tm_sec) +
           ",isdst:" + std::to_string(t.tm_isdst) + ",wday:" + std::to_string(t.tm_wday) +
           ",yday:" + std::to_string(t.tm_yday);
}

// The time of day plays no part, so two moments on the same date are not after each other in
// either direction.
bool dateAfter(const struct tm& a, const struct tm& b) {
    if (a.tm_year != b.tm_year) return a.tm_year > b.tm_year;
    if (a.tm_mon != b.tm_mon) return a.tm_mon > b.tm_mon;
    return a.tm_mday > b.tm_mday;
}

bool sameDate(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

calendarEntry::calendarEntry(int id, const std::string& startDate, const std::string& endDate,
                             const std::string& startTime, const std::string& duration,
                             const std::string& timeOffset, const std::string& repeat, time_t created)
    : m_startDate(zeroTm()), m_endDate(zeroTm()), m_timeOffset(zeroTm()), m_id(id), m_lastRun(zeroTm()) {
    m_hasTimeOffset = parseCalendarTime(m_timeOffset, timeOffset);
    // The date has to be parsed before the time, because parseCalendarDate zeroes the whole struct
    // and would wipe the hours. If the date is unreadable, the start time is still stored, and a
    // missing starttime leaves 00:00:00.
    m_hasStartDate = parseCalendarDate(m_startDate, startDate);
    (void)parseCalendarTime(m_startDate, startTime);
    m_hasEndDate = parseCalendarDate(m_endDate, endDate);
    struct tm length = zeroTm();
    m_hasDuration = parseCalendarTime(length, duration);
    // Fits an int because parseCalendarTime has already capped the total. Without a readable
    // duration m_duration stays 0, and m_hasDuration tells that apart from a given 00:00:00.
    if (m_hasDuration) m_duration = length.tm_hour * 3600 + length.tm_min * 60 + length.tm_sec;
    m_repeat = std::atoi(repeat.c_str());
    if (isPeriodic()) localtime_r(&created, &m_lastRun);
}

bool calendarEntry::activate(calendarTargets&, const struct tm& local, time_t, time_t start) {
    return markActive(local, start);
}

// Only the flag is cleared; the last run, run count and scheduled start remain.
void calendarEntry::deactivate(calendarTargets&) { m_active = false; }

// The overrides get here only after their target has accepted, so a refused activation leaves the
// run count and last run as they were. The constant true lets them return this call directly.
bool calendarEntry::markActive(const struct tm& local, time_t start) {
    m_active = true;
    m_scheduledStart = start;
    m_lastRun = local;
    ++m_runCount;
    return true;
}

// Also closes the event element, so each toXML opens it and appends this last. starttime is
// written even if it was never given, as 00:00:00, whereas the optional attributes depend on their
// flags, so that absent fields stay absent when read back.
std::string calendarEntry::calendarXML() const {
    std::string xml = "<calendar " + attribute("starttime", formatTimeOfDay(m_startDate));
    if (m_hasStartDate) xml += attribute("startdate", formatDate(m_startDate));
    if (m_hasEndDate) xml += attribute("enddate", formatDate(m_endDate));
    if (m_hasDuration) xml += attribute("duration", formatDuration(m_duration));
    if (m_hasTimeOffset) xml += attribute("timeoffset", formatTimeOfDay(m_timeOffset));
    if (m_repeat != 0) xml += attribute("repeat", std::to_string(m_repeat));
    return xml + " />\n</event>\n";
}

std::string calendarEntry::baseString() const {
    return " m_id=" + std::to_string(m_id) + " m_startDate=" + tmToString(m_startDate) +
           " m_endDate=" + tmToString(m_endDate) + " m_duration=" + std::to_string(m_duration) +
           " m_timeOffset=" + tmToString(m_timeOffset) + " m_hasStartDate=" + flag(m_hasStartDate) +
           " m_hasEndDate=" + flag(m_hasEndDate) + " m_hasDuration=" + flag(m_hasDuration) +
           " m_hasTimeOffset=" + flag(m_hasTimeOffset) + " m_repeat=" + std::to_string(m_repeat);
}

namespace {

std::string listLines(const calendarEntry& e, bool forFile) {
    if (forFile) return std::string();
    return std::string("<active>") + flag(e.isActive()) + "</active>\n<id>" + std::to_string(e.m_id) + "</id>\n";
}

} // namespace

// Only "1" turns looping on. An empty priority means 1, but text without a leading number becomes
// 0 through atoi.
calendarEntry_playlist::calendarEntry_playlist(int id, const std::string& startDate, const std::string& endDate,
                                               const std::string& startTime, const std::string& duration,
                                               const std::string& timeOffset, const std::string& repeat,
                                               const std::string& loopAtEnd, const std::string& shuffle,
                                               const std::string& priority, const uniString::utf8& name,
                                               time_t created)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat, created),
      m_loopAtEnd(loopAtEnd == "1"), m_shuffle(inheritFrom(shuffle)),
      m_priority(priority.empty() ? 1 : std::atoi(priority.c_str())), m_playlist(name) {}

std::string calendarEntry_playlist::toXML(bool forFile) const {
    return "<event type=\"playlist\">\n<playlist" + attribute("loopatend", flag(m_loopAtEnd)) +
           attribute("shuffle", inheritCode(m_shuffle)) + attribute("priority", std::to_string(m_priority)) + " >" +
           escaped(m_playlist.toStdString()) + "</playlist>\n" + listLines(*this, forFile) + calendarXML();
}

std::string calendarEntry_playlist::toString() const {
    return " m_playlist=" + m_playlist.toStdString() + " m_loopAtEnd=" + flag(m_loopAtEnd) +
           " m_priority=" + std::to_string(m_priority) + " m_shuffle=" + std::to_string(m_shuffle) + " " +
           baseString();
}

bool calendarEntry_playlist::activate(calendarTargets& targets, const struct tm& local, time_t now, time_t start) {
    // Resolved at each activation rather than at construction, so a run takes the option's value
    // at that moment.
    const bool shuffle = m_shuffle == 2 ? g_config.shuffle() != 0 : m_shuffle == 1;
    // The event id passed here is the key deactivatePlaylist uses later to end the same playlist.
    if (!targets.activatePlaylist(m_id, m_playlist, m_loopAtEnd, m_priority, shuffle, m_duration, now))
        return false;
    return markActive(local, start);
}

void calendarEntry_playlist::deactivate(calendarTargets& targets) {
    targets.deactivatePlaylist(m_id);
    calendarEntry::deactivate(targets);
}

calendarEntry_dj::calendarEntry_dj(int id, const std::string& startDate, const std::string& endDate,
                                   const std::string& startTime, const std::string& duration,
                                   const std::string& timeOffset, const std::string& repeat,
                                   const std::string& archive, const uniString::utf8& name, time_t created)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat, created), m_djName(name),
      m_archive(inheritFrom(archive)) {}

std::string calendarEntry_dj::toXML(bool forFile) const {
    return "<event type=\"dj\">\n<dj" + attribute("archive", inheritCode(m_archive)) + ">" +
           escaped(m_djName.toStdString()) + "</dj>\n" + listLines(*this, forFile) + calendarXML();
}

std::string calendarEntry_dj::toString() const {
    return " m_djName=" + m_djName.toStdString() + " " + " m_archive=" + std::to_string(m_archive) + " " +
           baseString();
}

bool calendarEntry_dj::activate(calendarTargets& targets, const struct tm& local, time_t, time_t start) {
    const bool archive = m_archive == 2 ? g_config.djcapture() : m_archive == 1;
    if (!targets.enableDJ(m_djName.toStdString(), archive)) return false;
    return markActive(local, start);
}

// The account is named by its DJ name alone, so two events for one DJ make identical calls here,
// and ending either disables that name.
void calendarEntry_dj::deactivate(calendarTargets& targets) {
    targets.disableDJ(m_djName.toStdString());
    calendarEntry::deactivate(targets);
}

calendarEntry_relay::calendarEntry_relay(int id, const std::string& startDate, const std::string& endDate,
                                         const std::string& startTime, const std::string& duration,
                                         const std::string& timeOffset, const std::string& repeat,
                                         const std::string& url, int priority, time_t created)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat, created), m_url(url),
      m_priority(priority) {}

std::string calendarEntry_relay::toXML(bool forFile) const {
    // The file keeps the URL whole; the admin API's list hides its password.
    const std::string url = forFile ? m_url : urlForLog(m_url);
    // Escaping comes after urlForLog, so the masking sees the plain URL. It is needed because a
    // bare & in a query string would make the XML malformed.
    return "<event type=\"relay\">\n<relay" + attribute("priority", std::to_string(m_priority)) +
           attribute("url", escaped(url)) + " />\n" + listLines(*this, forFile) + calendarXML();
}

std::string calendarEntry_relay::toString() const {
    return " m_url=" + urlForLog(m_url) + " " + " m_priority=" + std::to_string(m_priority) + " " + baseString();
}

bool calendarEntry_relay::activate(calendarTargets& targets, const struct tm& local, time_t, time_t start) {
    targets.addRelayEvent(m_url, m_priority);
    return markActive(local, start);
}

// Removal is by URL and priority, not by id, so both fields must still hold the values that
// activate passed to addRelayEvent.
void calendarEntry_relay::deactivate(calendarTargets& targets) {
    targets.removeRelayEvent(m_url, m_priority);
    calendarEntry::deactivate(targets);
}
