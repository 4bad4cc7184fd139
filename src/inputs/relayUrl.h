#pragma once
// One relay target: a stream URL taken apart into host, port and path, with
// the priority it was given. "http://" is optional; a port defaults to 8000
// and a path to "/". User information ("user:password@") is split off the
// host and kept apart, so that it goes only into the request's Authorization
// header and never into a log line.

#include <string>

class relayUrl {
public:
    relayUrl() = default;
    // Throws std::runtime_error "Url is empty" when the trimmed text is empty.
    relayUrl(const std::string& url, int priority);

    bool operator==(const relayUrl& o) const {
        return m_url == o.m_url && m_host == o.m_host && m_port == o.m_port && m_path == o.m_path &&
               m_priority == o.m_priority;
    }
    bool operator!=(const relayUrl& o) const { return !(*this == o); }

    // "http://host:port/path (priority)", for log lines and errors.
    std::string text() const;

    std::string m_url;  // as given, untrimmed
    std::string m_host;
    int m_port = 0;
    std::string m_path;
    int m_priority = 0;
    std::string m_userInfo;  // "user:password" when the URL had it
};
