/*
 * Turns tagged or plain text into logger messages and queues them on the global logger. logTag
 * puts its name in front, logText passes the text as it is, and both end in put.
 */
#include "support/logTag.h"

#include "support/logger.h"

namespace {
// build selects the level. It runs only when a logger exists, so a dropped line costs no message.
void put(WEX_logger::message (*build)(const uniString::utf8&), const std::string& text)
{
    if (g_logger) g_logger->log(build(uniString::utf8(text)));
}
} // namespace

std::string logTag::line(const std::string& text) const { return std::string(m_name) + " " + text; }

void logTag::error(const std::string& text) const { put(logMsgError, line(text)); }
void logTag::warning(const std::string& text) const { put(logMsgWarning, line(text)); }
void logTag::info(const std::string& text) const { put(logMsgInfo, line(text)); }
void logTag::debug(const std::string& text) const { put(logMsgDebug, line(text)); }

namespace logText {
void error(const std::string& text) { put(logMsgError, text); }
void warning(const std::string& text) { put(logMsgWarning, text); }
void info(const std::string& text) { put(logMsgInfo, text); }
void debug(const std::string& text) { put(logMsgDebug, text); }
} // namespace logText
