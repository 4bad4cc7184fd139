#include "app/apiOperations.h"

// Operations on playlists.
// Not built yet: each answers the frame with an error element.

namespace {
void notBuilt(const char* name, apiRequest& request, apiForm& form) {
    std::string seq;
    if (!beginOperation(name, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<error>Not available</error>\n";
    finishReply(request, text);
}
} // namespace

void API_listplaylists(apiRequest request, apiForm& form) { notBuilt("API_listplaylists", request, form); }

void API_playlistdata(apiRequest request, apiForm& form) { notBuilt("API_playlistdata", request, form); }

void API_addplaylist(apiRequest request, apiForm& form) { notBuilt("API_addplaylist", request, form); }

void API_deleteplaylist(apiRequest request, apiForm& form) { notBuilt("API_deleteplaylist", request, form); }
