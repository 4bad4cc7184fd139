#include "app/apiOperations.h"

// Operations on calendar events.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_listevents(apiRequest request, apiForm& form) { notBuilt("API_listevents", request, form); }

void API_addevent(apiRequest request, apiForm& form) { notBuilt("API_addevent", request, form); }

void API_deleteevent(apiRequest request, apiForm& form) { notBuilt("API_deleteevent", request, form); }

void API_abortevent(apiRequest request, apiForm& form) { notBuilt("API_abortevent", request, form); }
