// The DJ title-update endpoint "/admin.cgi" on djport, on the serve thread
// of the title-update web server.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "app/apiServer.h"
#include "audio/trackInfo.h"
#include "inputs/loginBackoff.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "support/logTag.h"
#include "support/stringUtils.h"
#include "support/urlCoding.h"

namespace {

inline constexpr logTag kTitleUpdateTag{"[TITLEUPDATE]"};

const std::size_t kMaxValue = 256;

// The values of the request, from one pass over the query: for each key the
// text after it up to the next '&', at most 256 characters; a later part
// replaces an earlier.
struct titleQuery {
    std::string pass;
    std::string mode = "main";
    std::string song;
};

titleQuery parseTitleQuery(const char* query) {
    titleQuery q;
    if (!query) return q;
    static const struct {
        const char* key;
        std::size_t length;
        std::string titleQuery::*value;
    } kKeys[] = {{"pass=", 5, &titleQuery::pass}, {"mode=", 5, &titleQuery::mode}, {"song=", 5, &titleQuery::song}};
    const std::size_t size = std::strlen(query);
    for (std::size_t start = 0; start <= size;) {
        const char* amp = static_cast<const char*>(std::memchr(query + start, '&', size - start));
        const std::size_t end = amp ? static_cast<std::size_t>(amp - query) : size;
        for (const auto& k : kKeys)
            if (end - start >= k.length && std::memcmp(query + start, k.key, k.length) == 0)
                (q.*k.value).assign(query + start + k.length, std::min(end - start - k.length, kMaxValue));
        start = end + 1;
    }
    return q;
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

titleUpdateState::titleUpdateState() : refusals(kTitleUpdateTag), backoffs(kTitleUpdateTag) {}

int titleUpdateHandler(const char* query, const char* peer, char* reply, int* length, void* userData) {
    static titleUpdateState* const kOwnState = new titleUpdateState();
    titleUpdateState& state = userData ? *static_cast<titleUpdateState*>(userData) : *kOwnState;
    limitedLog& refusals = state.refusals;
    const std::string address = peer ? peer : "";
    // A password tried here is a DJ login tried: the DJ ports' back-off
    // counts it, and an address they refuse learns nothing here either.
    loginBackoff& backoff = djLoginBackoff();
    const loginBackoff::clock::time_point now = loginBackoff::clock::now();
    if (backoff.refused(address, now)) return 0;
    const titleQuery q = parseTitleQuery(query);
    djInfo dj;
    std::string streamType, djAddress;
    int port = 0;
    if (!g_djManager || !g_djManager->getActiveDJ(dj, streamType, djAddress, port)) {
        refusals.warning("No DJ connected");
        return 0;
    }
    const std::string pass = urlDecode(q.pass).toStdString();
    const std::size_t colon = pass.find(':');
    if (colon == std::string::npos) {
        refusals.warning("DJ password has bad format");
        return 0;
    }
    const std::string login = pass.substr(0, colon), password = pass.substr(colon + 1);
    if (!secretsEqual(password, dj.password) || login != dj.login) {
        // a DJ of another account that sends its own titles is no guess
        if (!g_djManager->credentialsMatch(login, password) && backoff.failed(address, now))
            state.backoffs.warning("Logins from " + address + " refused for " + std::to_string(loginBackoff::kBlock.count()) +
                             " s after " + std::to_string(loginBackoff::kFailures) +
                             " failed logins within a minute");
        else
            refusals.warning("Invalid DJ login or password");
        return 0;
    }
    backoff.succeeded(address);
    // The query also carries the DJ's password: only the song goes to the log.
    kTitleUpdateTag.info("Receiving DJ metadata \"" + loggableText(q.song, kMaxValue) + "\"");
    if (q.mode != "updinfo") {
        refusals.warning("Invalid metadata command");
        return 0;
    }
    trackInfo info;
    info.m_title = uniString::utf8(urlTitle(q.song));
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
