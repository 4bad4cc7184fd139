// The DJ title-update endpoint "/admin.cgi" on djport, on the serve thread
// of the title-update web server.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "app/apiServer.h"
#include "audio/trackInfo.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "support/logTag.h"
#include "support/stringUtils.h"
#include "support/urlCoding.h"

namespace {

inline constexpr logTag kTitleUpdateTag{"[TITLEUPDATE]"};

const std::size_t kMaxValue = 256;

// The value of "key=" in the query: the text after the key up to the next
// '&', at most 256 characters; a later part replaces an earlier.
std::string queryValue(const char* query, const std::string& key) {
    std::string value;
    const std::string rest = query ? query : "";
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t amp = rest.find('&', start);
        if (amp == std::string::npos) amp = rest.size();
        if (amp - start >= key.size() && rest.compare(start, key.size(), key) == 0)
            value = rest.substr(start + key.size(), std::min(amp - start - key.size(), kMaxValue));
        start = amp + 1;
    }
    return value;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' starts an escape and every other byte may stand in a query as
// it is, so the servers can take the text unchanged.
bool wellFormedUrlText(const std::string& text) {
    static const urlCharSet kAllowed = urlUnreserved3986.with("!$'()*+,;=:@/?");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!kAllowed.contains(static_cast<std::uint8_t>(text[i]))) {
            return false;
        }
    }
    return true;
}

// A title that would break the servers' requests is decoded as far as it
// goes and escaped again; a well-formed one goes as it came.
std::string urlTitle(const std::string& song) {
    if (wellFormedUrlText(song)) return song;
    return urlEscapeUnreserved(urlDecode(song));
}

} // namespace

int titleUpdateHandler(const char* query, char* reply, int* length, void*) {
    // The query also carries the DJ's password: only the song goes to the log.
    const std::string song = queryValue(query, "song=");
    kTitleUpdateTag.info("Receiving DJ metadata \"" + loggableText(song, kMaxValue) + "\"");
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
    info.m_title = uniString::utf8(urlTitle(song));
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
