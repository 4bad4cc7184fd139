#include "app/apiOperations.h"

// Operations on the calendar's events. The calendar manager checks the
// fields itself: they are passed on as the form gives them.

#include <stdexcept>
#include <string>

#include "programming/calendarManager.h"

namespace {

calendarManager& calendar() {
    if (!g_calendarManager) throw std::runtime_error("The calendar is not running");
    return *g_calendarManager;
}

} // namespace

void API_listevents(apiRequest request, apiForm& form) {
    runOperation("API_listevents", request, form, [](std::string& text) {
        const std::string events = calendar().listEvents();
        text += "<data><eventlist>\n" + events + "</eventlist></data>\n";
    });
}

void API_addevent(apiRequest request, apiForm& form) {
    runOperation("API_addevent", request, form, [&form](std::string& text) {
        const std::string type = form["type"];
        const std::string name = form["name"];
        const std::string startDate = form["startdate"], endDate = form["enddate"];
        const std::string startTime = form["starttime"], duration = form["duration"];
        const std::string timeOffset = form["timeoffset"], repeat = form["repeat"];
        const std::string loopAtEnd = form["loopatend"], shuffle = form["shuffle"];
        const std::string priority = form["priority"], archive = form["archive"], url = form["url"];
        int id = 0;
        if (type == "playlist")
            id = calendar().addPlaylistEvent(startDate, endDate, startTime, duration, timeOffset, repeat, loopAtEnd,
                                             shuffle, priority, name);
        else if (type == "dj")
            // A DJ event has no priority of its own: the account's decides.
            id = calendar().addDJEvent(startDate, endDate, startTime, duration, timeOffset, repeat, archive, name);
        else if (type == "relay")
            id = calendar().addRelayEvent(startDate, endDate, startTime, duration, timeOffset, repeat, url, priority);
        else
            throw std::runtime_error("Event type " + type + " is not supported.");
        text += "<data><id>" + std::to_string(id) + "</id></data>";
    });
}

void API_deleteevent(apiRequest request, apiForm& form) {
    runOperation("API_deleteevent", request, form,
                 [&form](std::string&) { calendar().removeEvent(formInt(form["id"])); });
}

void API_abortevent(apiRequest request, apiForm& form) {
    runOperation("API_abortevent", request, form, [&form](std::string&) {
        // Only a form without the field ends them all: an empty id asks for event 0.
        const auto id = form.find("id");
        if (id == form.end())
            calendar().deactivateAll();
        else
            calendar().abortEvent(formInt(id->second));
    });
}
