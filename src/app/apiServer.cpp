#include "app/apiServer.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "programming/djManager.h"
#include "support/logTag.h"

namespace {

inline constexpr logTag kTitleUpdateTag{"[TITLEUPDATE]"};
inline constexpr logTag kAdminTag{"[ADMINSERVER]"};

// The value of "key=" in the title-update query: the text after the key up
// to the next '&', at most 256 characters; a later part replaces an earlier.
std::string queryValue(const char* query, const std::string& key) {
    std::string value;
    std::string rest = query ? query : "";
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t amp = rest.find('&', start);
        if (amp == std::string::npos) amp = rest.size();
        if (rest.compare(start, key.size(), key) == 0 && amp - start >= key.size())
            value = rest.substr(start + key.size(), std::min<std::size_t>(amp - start - key.size(), 256));
        start = amp + 1;
    }
    return value;
}

} // namespace

apiServer::apiServer(int port) : m_port(port) {
    if (port != 0)
        kAdminTag.warning("The admin server on port " + std::to_string(port) + " is not available yet");
}

bool handleWebEvent(apiServer* server) {
    if (!server) return false;
    server->requestEvent().reset();
    return false;
}

int titleUpdateHandler(const char* query, char*, int*, void*) {
    // The query also carries the DJ's password: only the song goes to the log.
    kTitleUpdateTag.info("Receiving DJ metadata \"" + queryValue(query, "song=") + "\"");
    djInfo dj;
    std::string streamType, address;
    int port = 0;
    if (!g_djManager || !g_djManager->getActiveDJ(dj, streamType, address, port)) {
        kTitleUpdateTag.warning("No DJ connected");
        return 0;
    }
    kTitleUpdateTag.warning("DJ titles are not relayed to the servers yet");
    return 0;
}
