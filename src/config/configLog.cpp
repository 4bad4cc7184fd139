/*
 * Passes configuration text to the global logger as error or info messages, dropping it while
 * g_logger is null.
 */
#include "config/configLog.h"

#include "support/logger.h"

void logConfigError(const std::string& text) {
    if (g_logger)
        g_logger->log(logMsgError(uniString::utf8(text)));
}

void logConfigInfo(const std::string& text) {
    if (g_logger)
        g_logger->log(logMsgInfo(uniString::utf8(text)));
}
