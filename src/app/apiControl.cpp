#include "app/apiOperations.h"

// Control operations.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_nexttrack(apiRequest request, apiForm& form) { notBuilt("API_nexttrack", request, form); }

void API_capture(apiRequest request, apiForm& form) { notBuilt("API_capture", request, form); }

void API_quit(apiRequest request, apiForm& form) { notBuilt("API_quit", request, form); }

void API_restart(apiRequest request, apiForm& form) { notBuilt("API_restart", request, form); }
