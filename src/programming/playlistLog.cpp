/*
 * Asks the configuration at each debug line whether to pass it to the log tag.
 */
#include "programming/playlistLog.h"

#include "config/config.h"

namespace playlistLog {

bool debugEnabled() { return g_config.playlistdebug(); }

void debug(const std::string& text)
{
    if (debugEnabled()) kPlaylistTag.debug(text);
}

} // namespace playlistLog
