#include "config/optionLimits.h"

#include "config/configLog.h"

#include <cstdlib>

namespace {

// The number the option's parser would read (atoi's leading number), wide
// enough that no text wraps into range: strtoll saturates.
long long leadingValue(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

bool isTopPort(const std::string& value) { return leadingValue(value) == 65535; }

bool portFitsProtocol(const topPortStatement& port, serverProtocol protocol, std::vector<std::string>& warnings) {
    // 2 and 3 select the version-2 broadcaster, every other value version 1.
    if (protocol == serverProtocol_v2 || protocol == serverProtocol_v21)
        return true;
    warnings.push_back(kConfigTag.line("Port out of range on line " + port.line + " -> " + port.statement + "=" +
                                       port.value + " refused for endpoint " + std::to_string(port.instance) +
                                       " (use 1 to 65534 for a version-1 endpoint)"));
    return false;
}

bool limitOptionValue(const std::string& key, const std::string& statement, long long instance, std::string& value,
                      const std::string& line, std::vector<std::string>& warnings) {
    if (key == "serverport") {
        const long long port = leadingValue(value);
        if (port >= 1 && port <= 65535)
            return true;
        warnings.push_back(kConfigTag.line("Port out of range on line " + line + " -> " + statement + "=" + value +
                                           " refused for endpoint " + std::to_string(instance) + " (use 1 to 65535)"));
        return false;
    }
    if (key == "xfade") {
        // Parsed as the option is: a negative number wraps to a huge one.
        const long long seconds = leadingValue(value);
        if (seconds >= 0 && seconds <= kMaxCrossfadeSeconds)
            return true;
        warnings.push_back(kConfigTag.line("Cross-fade too long on line " + line + " -> " + statement + "=" + value +
                                           " cut to " + std::to_string(kMaxCrossfadeSeconds) +
                                           " seconds (xfade is in seconds, at most " +
                                           std::to_string(kMaxCrossfadeSeconds) + ")"));
        value = std::to_string(kMaxCrossfadeSeconds);
        return true;
    }
    return true;
}
