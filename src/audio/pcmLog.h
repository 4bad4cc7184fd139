#pragma once
// Log lines of the PCM road (resampler, cross-fader, distribution buffer,
// gain chains): queued to the one global logger, dropped while none exists.

#include <string>

#include "support/logger.h"

namespace pcmLog {

inline void error(const std::string& text) {
    if (g_logger) g_logger->log(logMsgError(uniString::utf8(text)));
}
inline void info(const std::string& text) {
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
}
inline void debug(const std::string& text) {
    if (g_logger) g_logger->log(logMsgDebug(uniString::utf8(text)));
}

} // namespace pcmLog
