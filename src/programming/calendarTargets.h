#pragma once
// What calendar events switch on and off: playlists, DJ accounts and relay
// targets. The calendar manager is handed one implementation (the main body's
// forwards to the playlist manager, the DJ manager and the source relay) and
// calls it on the main thread while it holds its own lock; so no
// implementation may call the calendar back while it holds a lock of its own.

#include <ctime>
#include <string>

#include "programming/relayTargets.h"
#include "support/uniString.h"

class calendarTargets : public relayTargets {
public:
    // Queues the registered playlist under the calendar id; false (the
    // playlist side logs why) when it cannot. durationSeconds 0: no end.
    virtual bool activatePlaylist(int calendarId, const uniString::utf8& name, bool loop, int priority,
                                  bool shuffle, int durationSeconds, time_t now) = 0;
    virtual void deactivatePlaylist(int calendarId) = 0;
    // False when no account has that login.
    virtual bool enableDJ(const std::string& login, bool archive) = 0;
    virtual void disableDJ(const std::string& login) = 0;
};
