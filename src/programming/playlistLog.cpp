#include "programming/playlistLog.h"

#include "config/config.h"

namespace playlistLog {

namespace {
void put(WEX_logger::message (*build)(const uniString::utf8&), const std::string& text)
{
    if (g_logger) g_logger->log(build(uniString::utf8(text)));
}
} // namespace

void error(const std::string& text) { put(logMsgError, text); }
void warning(const std::string& text) { put(logMsgWarning, text); }
void info(const std::string& text) { put(logMsgInfo, text); }

bool debugEnabled() { return g_config.playlistdebug(); }

void debug(const std::string& text)
{
    if (debugEnabled()) put(logMsgDebug, text);
}

} // namespace playlistLog
