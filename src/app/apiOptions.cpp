#include "app/apiOperations.h"

// Operations on options and endpoints.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_test(apiRequest request, apiForm& form) { notBuilt("API_test", request, form); }

void API_getoptions(apiRequest request, apiForm& form) { notBuilt("API_getoptions", request, form); }

void API_setoptions(apiRequest request, apiForm& form) { notBuilt("API_setoptions", request, form); }

void API_getendpoints(apiRequest request, apiForm& form) { notBuilt("API_getendpoints", request, form); }

void API_setendpoint(apiRequest request, apiForm& form) { notBuilt("API_setendpoint", request, form); }

void API_deleteendpoint(apiRequest request, apiForm& form) { notBuilt("API_deleteendpoint", request, form); }
