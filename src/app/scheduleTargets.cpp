/*
 * Passes the calendar's switches on to the playlist manager, the DJ manager and the source relay.
 * The two managers sit behind global pointers that are tested on each call; the relay is called
 * directly.
 */
#include "app/scheduleTargets.h"

#include "inputs/sourceRelay.h"
#include "programming/djManager.h"
#include "programming/playlistManager.h"
#include "support/logTag.h"

bool scheduleTargets::activatePlaylist(int calendarId, const uniString::utf8& name, bool loop, int priority,
                                       bool shuffle, int durationSeconds, time_t now) {
    // Without a manager the && gives false, so the calendar gets the same answer as from a manager
    // that refuses.
    return g_playlistManager &&
           g_playlistManager->activatePlaylist(calendarId, name, loop, priority, shuffle, durationSeconds, now);
}

void scheduleTargets::deactivatePlaylist(int calendarId) {
    if (g_playlistManager) g_playlistManager->deactivatePlaylist(calendarId);
}

bool scheduleTargets::enableDJ(const std::string& login, bool archive) {
    return g_djManager && g_djManager->enableDJ(login, archive);
}

void scheduleTargets::disableDJ(const std::string& login) {
    if (g_djManager) g_djManager->disableDJ(login);
}

void scheduleTargets::addRelayEvent(const std::string& url, int priority) { g_sourceRelay.addRelayEvent(url, priority); }

void scheduleTargets::removeRelayEvent(const std::string& url, int priority) {
    g_sourceRelay.removeRelayEvent(url, priority);
}
