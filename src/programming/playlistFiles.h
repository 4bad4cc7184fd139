#pragma once
// File operations of the playlist manager that must not be misled by what lies
// in the file system: moving priority playlists into the archive, creating the
// files of written playlists, and deciding which playlist files may be deleted.

#include <string>

// Moves a file under a new path (replacing a file there). Tries rename; across
// file systems copies into a temporary file beside the target, renames that
// over the target and removes the source. True when the file now exists only
// at the target; otherwise false with the reason in why, the source left in
// place and nothing new at the target.
bool movePlaylistFile(const std::string& from, const std::string& to, std::string& why);

// The copy-then-remove half of movePlaylistFile, also used on its own.
bool copyThenRemove(const std::string& from, const std::string& to, std::string& why);

// Creates a new file for writing with O_CREAT | O_EXCL | O_NOFOLLOW, so that
// neither an existing file nor a link is ever opened. The descriptor, or -1
// with errno set (EEXIST when the name is taken).
int createNewFile(const std::string& path);

// True when the path resolves (links followed) to a file inside the folder
// (itself resolved) or below it. False when either does not resolve.
bool realPathInside(const std::string& path, const std::string& folder);
