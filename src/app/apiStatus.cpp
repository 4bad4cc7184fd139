#include "app/apiOperations.h"

// Status and log operations.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_getstatus(apiRequest request, apiForm& form) { notBuilt("API_getstatus", request, form); }

void API_logdata(apiRequest request, apiForm& form) { notBuilt("API_logdata", request, form); }
