#pragma once
// The user-information part of a URL ("user:password@" before the host):
// found, split off, and hidden for log lines, so that a password given in a
// URL never reaches the log in the clear.

#include <string>

// Where the authority (after "scheme://", else from the start) begins and how
// long its user information is, "@" included; 0 when there is none.
struct urlUserInfo {
    std::string::size_type begin = 0;
    std::string::size_type length = 0;
};
urlUserInfo findUserInfo(const std::string& url);

// The URL with its user information replaced by "***@"; unchanged without one.
std::string urlForLog(const std::string& url);
