#include "programming/calendarManager.h"

#include <string>

#include "config/config.h"
#include "support/fileUtils.h"
#include "support/logger.h"

calendarManager* g_calendarManager = nullptr;

namespace {

void logLine(const WEX_logger::message& m) {
    if (g_logger) g_logger->log(m);
}

} // namespace

bool calendarManager::loadCalendarFile(const std::string& path) {
    if (!fileExists(path)) return true;
    logLine(logMsgWarning(uniString::utf8("[CALENDARMGR] Calendar events are not available yet; `" + path +
                                          "' is not read")));
    return false;
}

void calendarManager::writeCalendarFile(const std::string& path) {
    if (g_config.calendardebug())
        logLine(logMsgDebug(uniString::utf8("[CALENDARMGR] No calendar events to write; `" + path + "' left alone")));
}

void calendarManager::timeSlice() {
    if (g_config.calendardebug()) logLine(logMsgDebug(uniString::utf8("[CALENDARMGR] timeSlice")));
}

void calendarManager::deactivateByID(int calendarId) {
    if (calendarId <= 0) return;
    logLine(logMsgError(
        uniString::utf8("[CALENDARMGR] deactivateByID id " + std::to_string(calendarId) + " not found")));
}
