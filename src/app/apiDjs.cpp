#include "app/apiOperations.h"

// Operations on the DJ accounts. Passwords are never shown: the list answers
// "****", and "****" sent back through modifydj keeps the password as it is.

#include <climits>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "programming/calendarManager.h"
#include "programming/djManager.h"
#include "support/fieldText.h"

namespace {

djManager& djs() {
    if (!g_djManager) throw std::runtime_error("The DJ manager is not running");
    return *g_djManager;
}

std::string numberElement(const char* name, int value) {
    return std::string("<") + name + ">" + std::to_string(value) + "</" + name + ">\n";
}

std::string bannedElement(std::time_t until) {
    struct tm local {};
    localtime_r(&until, &local);
    return "<banned>\n" + numberElement("year", local.tm_year + 1900) + numberElement("month", local.tm_mon + 1) +
           numberElement("day", local.tm_mday) + numberElement("hour", local.tm_hour) +
           numberElement("minute", local.tm_min) + numberElement("second", local.tm_sec) + "</banned>\n";
}

// The checks adddj and modifydj share, in this order. The account is written
// into the configuration file and its login into the log and the list: both
// must come back as sent, or after a restart the account would be gone or
// have the built-in password.
void requireAccountFields(const std::string& name, const std::string& password, const std::string& priority) {
    if (name.empty()) throw std::runtime_error("Name is missing");
    if (password.empty()) throw std::runtime_error("Password is missing");
    if (priority.empty()) throw std::runtime_error("Priority is missing");
    // The configuration reader trims both; a DJ logs in as login:password.
    checkSettingTextTHROW("name", name);
    if (name.find(':') != std::string::npos)
        throw std::runtime_error("The field name holds a colon, which no DJ login can carry");
    checkSettingTextTHROW("password", password);
    const long long value = formInteger(priority);
    const std::size_t digits = priority[0] == '-' ? 1 : 0;
    if (priority.size() == digits || priority.find_first_not_of("0123456789", digits) != std::string::npos ||
        value < INT_MIN || value > INT_MAX)
        throw std::runtime_error("The field priority is not a whole number that fits");
}

} // namespace

void API_listdjs(apiRequest request, apiForm& form) {
    runOperation("API_listdjs", request, form, [&form](std::string& text) {
        const std::string filter = form["name"];
        text += "<data>\n<djlist>\n";
        for (const djInfo& dj : djs().listDJs()) {
            if (!filter.empty() && dj.login != filter) continue;
            text += "<dj>\n<name>" + xmlEscaped(dj.login) + "</name>\n";
            text += std::string("<password>") + kHiddenSecret + "</password>\n";
            text += numberElement("priority", dj.priority);
            text += std::string("<enabled>") + (dj.enabled ? "1" : "0") + "</enabled>\n";
            if (dj.bannedUntil != 0) text += bannedElement(dj.bannedUntil);
            text += "</dj>\n";
        }
        text += "</djlist>\n</data>\n";
    });
}

void API_adddj(apiRequest request, apiForm& form) {
    runOperation("API_adddj", request, form, [&form](std::string&) {
        const std::string name = form["name"], password = form["password"], priority = form["priority"];
        requireAccountFields(name, password, priority);
        djs().addDJ(name, password, formInt(priority));
    });
}

void API_modifydj(apiRequest request, apiForm& form) {
    runOperation("API_modifydj", request, form, [&form](std::string&) {
        const std::string name = form["name"], password = form["password"], priority = form["priority"];
        requireAccountFields(name, password, priority);
        if (password == kHiddenSecret)
            djs().modifyDJPriority(name, formInt(priority));
        else
            djs().modifyDJ(name, password, formInt(priority));
    });
}

void API_deletedj(apiRequest request, apiForm& form) {
    runOperation("API_deletedj", request, form, [&form](std::string&) {
        const std::string name = form["name"];
        if (name.empty()) throw std::runtime_error("Name is missing");
        // The account goes first: a refused delete leaves the DJ's events.
        djs().deleteDJ(name);
        if (!g_calendarManager) throw std::runtime_error("The calendar is not running");
        g_calendarManager->removeEventsFor(name);
    });
}

void API_kickdj(apiRequest request, apiForm& form) {
    runOperation("API_kickdj", request, form, [&form](std::string&) {
        const std::string name = form["name"];
        std::string duration = form["duration"];
        if (duration.empty()) duration = "00:15:00";
        const int seconds = durationSecondsTHROW("duration", duration);
        // Neither reports to the reply: a missing DJ is only logged.
        if (!name.empty())
            djs().banDJ(name, seconds);
        else
            djs().banActiveDJ(seconds);
    });
}

void API_unkickdj(apiRequest request, apiForm& form) {
    runOperation("API_unkickdj", request, form, [&form](std::string&) {
        const std::string name = form["name"];
        if (name.empty()) throw std::runtime_error("No name provided");
        djs().unbanDJ(name);
    });
}
