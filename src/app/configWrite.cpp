/*
 * Writes the configuration and calendar files at the points where changes made through the admin
 * API could be lost: on request, before a restart, and at a stop, where it only warns. It also
 * clears leftover work files at the start of a run. Both writing functions take the configuration
 * file first and give up at the first failure, so the calendar is then not tried.
 * g_calendarManager may be null, which means there is no calendar to write.
 */
#include "app/configWrite.h"

#include <stdexcept>
#include <vector>

#include "app/mainLog.h"
#include "config/config.h"
#include "programming/calendarManager.h"
#include "support/fileReplace.h"

namespace {

// "2 options" / "1 endpoint", appended to a list.
void countPart(std::string& list, std::size_t n, const char* one, const char* many) {
    // A count of zero adds nothing, so the list names only what changed: 2 options, 0 playlists
    // and 1 endpoint read "2 options, 1 endpoint".
    if (n == 0) return;
    list += (list.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

void writeConfigAndCalendarTHROW() {
    std::string why;
    if (!g_config.rewriteConfigFile(&why))
        throw std::runtime_error("writeconfig The configuration file was not written: " + why);
    // A failure here comes after the configuration file was written, and that write is not undone.
    if (g_calendarManager && !g_calendarManager->writeCalendarFile(g_config.calendarfile(), &why))
        throw std::runtime_error("writeconfig " + why);
}

// Each file only when it has changes: a calendar file that the operator
// mended on disk is what the restart is for, and must not be refused.
bool writeChangesBeforeRestart(std::string& why, std::string& notice) {
    // A text from an earlier call must not pass for a notice of this one; why, in contrast, has
    // meaning only when the result is false.
    notice.clear();
    // The rewrite is the last operand, so it runs only when a change is pending. g_restartNeeded
    // counts as one even if the configuration itself reports none.
    if ((g_restartNeeded.load() || g_config.hasUnsavedChanges()) && !g_config.rewriteConfigFile(&why)) {
        why = "restart The configuration file was not written: " + why;
        return false;
    }
    // If this write fails the restart is refused, though the configuration file may already be
    // rewritten.
    if (g_calendarManager && g_calendarManager->hasUnsavedChanges() &&
        !g_calendarManager->writeCalendarFile(g_config.calendarfile(), &why)) {
        why = "restart " + why;
        return false;
    }
    // Written beside the file before: the next run reads the file without them.
    if (g_calendarManager) {
        // Asked even when nothing was written just now, since the copy may stem from an earlier
        // write. It does not stop the restart.
        const std::string copy = g_calendarManager->copyNotice();
        if (!copy.empty()) notice = "restart " + copy + "; the next run reads " + g_config.calendarfile();
    }
    return true;
}

void removeWorkFilesOfEarlierRuns() {
    std::vector<std::string> removed = sweepWorkFiles(g_config.mainConfigFile());
    for (const std::string& p : sweepWorkFiles(g_config.calendarfile())) removed.push_back(p);
    // An empty archive option names no folder, so there is nothing to sweep.
    if (!g_config.archive().empty())
        for (const std::string& p : sweepWorkFilesIn(g_config.archive())) removed.push_back(p);
    for (const std::string& p : removed) kMainTag.info("Removed the work file " + p + " that an earlier run left");
}

void warnUnsavedChangesAtStop() {
    // The counts are fetched only when the rewrite is off and changes are pending, as otherwise
    // there is nothing to warn about.
    if (!g_config.configrewrite() && g_config.hasUnsavedChanges()) {
        const config::unsavedCounts c = g_config.unsavedChanges();
        std::string parts;
        countPart(parts, c.options, "option", "options");
        countPart(parts, c.endpoints, "endpoint", "endpoints");
        countPart(parts, c.djAccounts, "DJ account", "DJ accounts");
        countPart(parts, c.playlists, "named playlist", "named playlists");
        // With 2 options and 1 endpoint the text reads "3 change(s) made through the admin API (2
        // options, 1 endpoint)". If the counts are unknown or add up to 0, the general wording is
        // used, so that the warning never speaks of 0 changes.
        const std::string what = c.known && c.total() != 0
                                     ? std::to_string(c.total()) + " change(s) made through the admin API (" + parts + ")"
                                     : std::string("Changes made through the admin API");
        kMainTag.warning(what + " are not in the configuration file " + g_config.mainConfigFile() +
                         " and are lost with this stop, since configrewrite is 0; to keep such changes, "
                         "call /writeconfig before the stop or set configrewrite=1");
    }
    // Tested apart from the configuration, so one stop can give both warnings, either one, or
    // none.
    if (!g_config.calendarrewrite() && g_calendarManager && g_calendarManager->hasUnsavedChanges())
        kMainTag.warning("Calendar events changed through the admin API are not in the calendar file " +
                         g_config.calendarfile() +
                         " and are lost with this stop, since calendarrewrite is 0; to keep such changes, "
                         "call /writeconfig before the stop or set calendarrewrite=1");
}
