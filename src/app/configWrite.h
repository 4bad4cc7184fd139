#pragma once
// Writing what the admin API changed back into the configuration file and
// the calendar file, and clearing what killed writes left. Main thread only.

#include <string>

// /writeconfig: both files, whatever configrewrite and calendarrewrite say.
// Throws "writeconfig " + why a file was not written.
void writeConfigAndCalendarTHROW();

// Before a restart: the file of the options, endpoints, playlists and DJ
// accounts, and the calendar file, each when what it holds changed since it
// was read or last written, as /writeconfig writes them, so that the next run
// reads them. False, with why, when a file could not be written: the restart
// must not happen then. notice: set when the restart may go but the
// calendar's events are only in the copy beside its file (the reply says so).
bool writeChangesBeforeRestart(std::string& why, std::string& notice);

// At the start of a run: the work files that a killed run left beside the
// configuration file, the calendar file and in the archive folder (they may
// hold passwords), each logged.
void removeWorkFilesOfEarlierRuns();

// At a stop that will not rewrite the files (configrewrite=0,
// calendarrewrite=0): a warning naming how many changes of the admin API are
// lost and how to keep them, for each file that has such changes.
void warnUnsavedChangesAtStop();
