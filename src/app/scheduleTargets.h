#pragma once
// What the calendar's events switch in the running program: the playlist
// manager's queue, the DJ manager's accounts and the source relay's list.
// Each call reaches the global object of the run; one whose object is gone
// does nothing (and a playlist or DJ refuses).

#include "programming/calendarTargets.h"

class scheduleTargets final : public calendarTargets {
public:
    bool activatePlaylist(int calendarId, const uniString::utf8& name, bool loop, int priority, bool shuffle,
                          int durationSeconds, time_t now) override;
    void deactivatePlaylist(int calendarId) override;
    bool enableDJ(const std::string& login, bool archive) override;
    void disableDJ(const std::string& login) override;
    void addRelayEvent(const std::string& url, int priority) override;
    void removeRelayEvent(const std::string& url, int priority) override;
};
