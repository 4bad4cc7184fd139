#pragma once
// Log lines of the playlist manager, all tagged "[PLAYLISTMGR]" (except the
// upcoming-titles warning, whose text has no tag). Dropped while no logger runs.

#include "support/logger.h"

#include <string>

namespace playlistLog {

inline constexpr char kTag[] = "[PLAYLISTMGR] ";

void error(const std::string& text);
void warning(const std::string& text);
void info(const std::string& text);
// Only with the option playlistdebug.
void debug(const std::string& text);
bool debugEnabled();

} // namespace playlistLog
