#include "app/apiServer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "audio/trackInfo.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "support/urlCoding.h"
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

int titleUpdateHandler(const char* query, char* reply, int* length, void*) {
    // The query also carries the DJ's password: only the song goes to the log.
    const std::string song = queryValue(query, "song=");
    kTitleUpdateTag.info("Receiving DJ metadata \"" + song + "\"");
    djInfo dj;
    std::string streamType, address;
    int port = 0;
    if (!g_djManager || !g_djManager->getActiveDJ(dj, streamType, address, port)) {
        kTitleUpdateTag.warning("No DJ connected");
        return 0;
    }
    const std::string pass = urlDecode(queryValue(query, "pass=")).toStdString();
    const std::size_t colon = pass.find(':');
    if (colon == std::string::npos) {
        kTitleUpdateTag.warning("DJ password has bad format");
        return 0;
    }
    const bool loginMatches = pass.compare(0, colon, dj.login) == 0 && colon == dj.login.size();
    if (!secretsEqual(pass.substr(colon + 1), dj.password) || !loginMatches) {
        kTitleUpdateTag.warning("Invalid DJ login or password");
        return 0;
    }
    if (queryValue(query, "mode=") != "updinfo") {
        kTitleUpdateTag.warning("Invalid metadata command");
        return 0;
    }
    trackInfo info;
    info.m_title = uniString::utf8(song);
    info.streamTitleFlag() = true;
    kTitleUpdateTag.info("Relaying DJ metadata");
    g_sourceAndEndpointManager.putMetadata(info, activeSource::dj(uniString::utf8(dj.login)), false);
    static const char kBody[] = "<html><body>Title Updated</body></html>";
    if (reply && length) {
        std::memcpy(reply, kBody, sizeof(kBody) - 1);
        *length = static_cast<int>(sizeof(kBody) - 1);
    }
    return 1;
}
