#pragma once
// How the playlist manager tells the calendar that a playlist it started has
// ended. The calendar manager implements it and is handed to
// playlistManager::setCalendar while both exist.

class calendarDeactivation {
public:
    virtual ~calendarDeactivation() = default;
    // Called on the decode thread after the playlist manager has released its
    // own lock, once per removed playlist in removal order. Ids below 1 (-1 the
    // master playlist, -2 a priority playlist) are passed too and are ignored
    // by the calendar. Must not block for long; it only queues the id.
    virtual void deactivateByID(int calendarId) = 0;
};
