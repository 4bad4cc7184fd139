/*
 * Works from left to right on one trimmed copy, cutting off the scheme and user information until
 * host, port and path remain; the log text is built without the user information.
 */
#include "inputs/relayUrl.h"

#include <cctype>
#include <stdexcept>

#include "support/stringUtils.h"
#include "support/urlCredentials.h"

relayUrl::relayUrl(const std::string& url, int priority) : m_url(url), m_port(8000), m_priority(priority) {
    std::string rest = trim(url);
    if (rest.empty()) throw std::runtime_error("Url is empty");
    if (rest.compare(0, 7, "http://") == 0) rest.erase(0, 7);
    const urlUserInfo info = findUserInfo(rest);
    // The last of the length characters is a separator, erased with the rest but left out of
    // m_userInfo.
    if (info.length > 0) {
        m_userInfo = rest.substr(info.begin, info.length - 1);
        rest.erase(info.begin, info.length);
    }
    std::string::size_type at = rest.find_first_of(":/?");
    if (at == std::string::npos) at = rest.size();
    m_host = rest.substr(0, at);
    bool digits = false;
    long port = 0;
    while (at < rest.size()) {
        const char c = rest[at];
        if (!digits && c == ':') {
            ++at;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digits = true;
            // Growth stops once the value reaches 100000, so a long run of digits cannot overflow.
            // Without digits, as in "host:/live", port 8000 stays.
            if (port < 100000) port = port * 10 + (c - '0');
            ++at;
        } else {
            break;
        }
    }
    if (digits) m_port = static_cast<int>(port);
    m_path = rest.substr(at);
    if (m_path.empty()) m_path = "/";
}

std::string relayUrl::text() const {
    return "http://" + m_host + ":" + std::to_string(m_port) + m_path + " (" + std::to_string(m_priority) + ")";
}
