#include "app/apiOperations.h"

// Operations on DJ accounts.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_listdjs(apiRequest request, apiForm& form) { notBuilt("API_listdjs", request, form); }

void API_adddj(apiRequest request, apiForm& form) { notBuilt("API_adddj", request, form); }

void API_modifydj(apiRequest request, apiForm& form) { notBuilt("API_modifydj", request, form); }

void API_deletedj(apiRequest request, apiForm& form) { notBuilt("API_deletedj", request, form); }

void API_kickdj(apiRequest request, apiForm& form) { notBuilt("API_kickdj", request, form); }

void API_unkickdj(apiRequest request, apiForm& form) { notBuilt("API_unkickdj", request, form); }
