#pragma once
// The playlist manager's log tag, "[PLAYLISTMGR]" (the upcoming-titles warning
// alone has no tag). Its debug lines appear only with the option playlistdebug.

#include "support/logTag.h"

#include <string>

inline constexpr logTag kPlaylistTag{"[PLAYLISTMGR]"};

namespace playlistLog {

bool debugEnabled();
// kPlaylistTag.debug(text) while playlistdebug is on.
void debug(const std::string& text);

} // namespace playlistLog
