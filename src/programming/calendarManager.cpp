#include "programming/calendarManager.h"

#include <string>

#include "config/config.h"
#include "support/fileUtils.h"
#include "support/logTag.h"

calendarManager* g_calendarManager = nullptr;

namespace {

inline constexpr logTag kCalendarTag{"[CALENDARMGR]"};

} // namespace

bool calendarManager::loadCalendarFile(const std::string& path) {
    if (!fileExists(path)) return true;
    kCalendarTag.warning("Calendar events are not available yet; `" + path + "' is not read");
    return false;
}

void calendarManager::writeCalendarFile(const std::string& path) {
    if (g_config.calendardebug())
        kCalendarTag.debug("No calendar events to write; `" + path + "' left alone");
}

void calendarManager::timeSlice() {
    if (g_config.calendardebug()) kCalendarTag.debug("timeSlice");
}

void calendarManager::deactivateByID(int calendarId) {
    if (calendarId <= 0) return;
    kCalendarTag.error("deactivateByID id " + std::to_string(calendarId) + " not found");
}
