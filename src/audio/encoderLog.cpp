/*
 * Sends the encoders' messages to the global logger as UTF-8 text, one function for each level,
 * and drops them while there is no logger.
 */
#include "audio/encoderCommon.h"

#include "support/logger.h"

namespace encoderLog {

void error(const std::string& text)
{
    if (g_logger) g_logger->log(logMsgError(uniString::utf8(text)));
}
void warning(const std::string& text)
{
    if (g_logger) g_logger->log(logMsgWarning(uniString::utf8(text)));
}
void info(const std::string& text)
{
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
}
void debug(const std::string& text)
{
    if (g_logger) g_logger->log(logMsgDebug(uniString::utf8(text)));
}

std::string endpointSuffix(const std::string& endpointName)
{
    // The leading blank lets callers append it directly: "main" gives " (endpoint main)".
    return endpointName.empty() ? std::string() : " (endpoint " + endpointName + ")";
}

} // namespace encoderLog
