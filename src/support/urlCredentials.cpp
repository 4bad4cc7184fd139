/*
 * Finds the credentials in a URL and masks them for logging; urlForLog cuts the text at the
 * position and length that findUserInfo returns.
 */
#include "support/urlCredentials.h"

urlUserInfo findUserInfo(const std::string& url) {
    urlUserInfo found;
    const std::string::size_type scheme = url.find("://");
    found.begin = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the path or the query; an "@" after that is data.
    const std::string::size_type end = url.find_first_of("/?#", found.begin);
    // With end at 0, end - 1 wraps to npos and the whole text is searched; the at < end test then
    // rejects the match.
    const std::string::size_type at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= found.begin && (end == std::string::npos || at < end))
        found.length = at + 1 - found.begin;
    return found;
}

std::string urlForLog(const std::string& url) {
    const urlUserInfo info = findUserInfo(url);
    if (info.length == 0) return url;
    return url.substr(0, info.begin) + "***@" + url.substr(info.begin + info.length);
}
