#include "app/configWrite.h"

#include <stdexcept>

#include "config/config.h"
#include "programming/calendarManager.h"

void writeConfigAndCalendarTHROW() {
    if (!g_config.rewriteConfigFile()) throw std::runtime_error("writeconfig The configuration file was not written");
    std::string why;
    if (g_calendarManager && !g_calendarManager->writeCalendarFile(g_config.calendarfile(), &why))
        throw std::runtime_error("writeconfig " + why);
}

// Each file only when it has changes: a calendar file that the operator
// mended on disk is what the restart is for, and must not be refused.
bool writeChangesBeforeRestart(std::string& why) {
    if ((g_restartNeeded.load() || g_config.hasUnsavedChanges()) && !g_config.rewriteConfigFile()) {
        why = "restart The configuration file was not written";
        return false;
    }
    if (g_calendarManager && g_calendarManager->hasUnsavedChanges() &&
        !g_calendarManager->writeCalendarFile(g_config.calendarfile(), &why)) {
        why = "restart " + why;
        return false;
    }
    return true;
}
