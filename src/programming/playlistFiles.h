#pragma once
// File operations of the playlist manager that must not be misled by what lies
// in the file system: moving priority playlists into the archive and deciding
// which playlist files may be deleted.

#include <string>

// Moves a file under a new path (replacing a file there). Tries rename; across
// file systems copies it through the one replace step (a work file beside the
// target, renamed over it) and removes the source. True when the file now exists only
// at the target; otherwise false with the reason in why, the source left in
// place and nothing new at the target.
bool movePlaylistFile(const std::string& from, const std::string& to, std::string& why);

// The copy-then-remove half of movePlaylistFile, also used on its own.
bool copyThenRemove(const std::string& from, const std::string& to, std::string& why);

// True when the path resolves (links followed) to a file inside the folder
// (itself resolved) or below it. False when either does not resolve.
bool realPathInside(const std::string& path, const std::string& folder);
