#pragma once
// The calendar manager, in its first form: calendar events are not built yet,
// so it holds no events. Loading says, when the calendar file exists, that
// its events are not read; writing leaves the file alone (this form would
// otherwise replace a user's calendar with an empty one); the time slice has
// nothing to evaluate. The main body and the main loop drive it as they will
// the real one.

#include <string>

#include "programming/calendarDeactivation.h"

class calendarManager final : public calendarDeactivation {
public:
    calendarManager() = default;
    calendarManager(const calendarManager&) = delete;
    calendarManager& operator=(const calendarManager&) = delete;

    // Main thread. True when the whole file was processed (the main body
    // ignores the result); false here when a file exists.
    bool loadCalendarFile(const std::string& path);
    // Main thread, at a normal end with calendarrewrite.
    void writeCalendarFile(const std::string& path);
    // Main thread, after every wake-up of the main loop.
    void timeSlice();
    // Decode thread (through the playlist manager): ids below 1 are ignored,
    // any other names an event this calendar does not hold. No lock: the
    // first form keeps no state.
    void deactivateByID(int calendarId) override;
};

// Created and deleted by the main body; null outside a run.
extern calendarManager* g_calendarManager;
