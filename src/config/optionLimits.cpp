#include "config/optionLimits.h"

#include "config/configLog.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "support/fieldText.h"

namespace {

// The number the option's parser would read (atoi's leading number), wide
// enough that no text wraps into range: strtoll saturates.
long long leadingValue(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

struct range {
    long long low, high;
};

// The range of a number option that has one of its own.
bool ownRange(const std::string& key, range& out) {
    if (key == "adminport" || key == "djport") {
        out = {1, 65535};
        return true;
    }
    if (key == "djport2" || key == "flashpolicyserverport") {
        out = {0, 65535};
        return true;
    }
    if (key == "xfade") {
        out = {0, kMaxCrossfadeSeconds};
        return true;
    }
    // Switches kept as ints: another number would be shown and sent as it is.
    if (key == "shuffle" || key == "public") {
        out = {0, 1};
        return true;
    }
    // What the capture, the look-ahead, the DJ time-out and the replay-gain
    // head start can use; -1 would be stored and shown, and mean nothing.
    static const struct {
        const char* key;
        range r;
    } kCounts[] = {
        {"capturechannels", {1, 2}},       {"capturesamplerate", {8000, 192000}}, {"nextlookahead", {0, 100}},
        {"autodumpsourcetime", {0, 86400}}, {"replaygainrunahead", {0, 100}},
    };
    for (const auto& c : kCounts)
        if (key == c.key) {
            out = c.r;
            return true;
        }
    return false;
}

// Gains in dB and title delays in seconds: past these a gain is silence or
// a wall of noise, a delay keeps every title back for good.
bool realRange(const std::string& key, double& low, double& high) {
    static const struct {
        const char* key;
        double low, high;
    } kReals[] = {
        {"defaultreplaygain", -60, 60},           {"enhancereplaygain", -60, 60},
        {"djreplaygain", -60, 60},                {"capturereplaygain", -60, 60},
        {"hlxmetadatafudgefactor", -3600, 3600}, {"vantormetadatafudgefactor", -3600, 3600},
    };
    for (const auto& r : kReals)
        if (key == r.key) {
            low = r.low;
            high = r.high;
            return true;
        }
    return false;
}

// The whole text as a decimal integer, no blanks; false when it is none or
// does not fit 64 bits.
bool wholeInteger(const std::string& text, long long& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

bool wholeReal(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

std::string rangeText(const range& r) { return std::to_string(r.low) + " to " + std::to_string(r.high); }

} // namespace

std::string optionValueFault(const std::string& key, optionKind kind, const std::string& text) {
    const std::string name = "The value of " + key;
    switch (kind) {
    case optionKind::text: {
        const bool credential = key == "adminuser" || key == "adminpassword";
        const std::string fault = settingTextFault(text, credential ? kMaxAdminCredentialBytes : kMaxFieldBytes);
        if (!fault.empty()) return name + " " + fault;
        // A login gives the user before its first colon: such a name could never log in.
        if (key == "adminuser" && text.find(':') != std::string::npos)
            return name + " holds a colon, which no login can carry";
        return fault;
    }
    case optionKind::real: {
        if (!wholeReal(text)) return name + " is not a number";
        double low = 0, high = 0;
        const double value = std::strtod(text.c_str(), nullptr);
        if (realRange(key, low, high) && (value < low || value > high))
            return name + " is out of range (" + rangeText({static_cast<long long>(low), static_cast<long long>(high)}) +
                   ")";
        return std::string();
    }
    default:
        break;
    }
    long long value = 0;
    if (!wholeInteger(text, value))
        return name + (kind == optionKind::flag ? " is not a number (a flag is 0 for off, any other number for on)"
                                                : " is not a whole number");
    range r{INT_MIN, INT_MAX};
    if (kind == optionKind::count) r = {0, INT_MAX};
    if (kind == optionKind::port16) r = {1, 65535};
    if (kind == optionKind::protocol) r = {1, 3};
    if (kind == optionKind::flag) r = {LLONG_MIN, LLONG_MAX};
    ownRange(key, r);
    if (value < r.low || value > r.high) return name + " is out of range (" + rangeText(r) + ")";
    return std::string();
}

std::string fileNumberFault(const std::string& key, optionKind kind, const std::string& text) {
    // Texts are checked on their own, serverport by limitOptionValue; an empty
    // value reads 0 as it always did.
    if (kind == optionKind::text || kind == optionKind::port16 || text.empty()) return std::string();
    if (kind == optionKind::real) return wholeReal(text) ? std::string() : "is not a number";
    long long value = 0;
    if (!wholeInteger(text, value)) return "is not a whole number";
    // A negative xfade is cut by limitOptionValue; 0 turns a listener off.
    range r{INT_MIN, kind == optionKind::count ? static_cast<long long>(UINT_MAX) : INT_MAX};
    if (key == "adminport" || key == "djport" || key == "djport2" || key == "flashpolicyserverport") r = {0, 65535};
    if (value < r.low || value > r.high) return "is out of range (" + rangeText(r) + ")";
    return std::string();
}

bool readFlagText(const std::string& text, std::string& read) {
    // atoi's reading: an optional sign, then the leading digits.
    std::size_t p = text.size() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const std::size_t digits = p;
    bool nonZero = false;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
        nonZero = nonZero || text[p] != '0';
    const bool number = p > digits && p == text.size();
    long long value = 0;
    if (number && wholeInteger(text, value) && value >= INT_MIN && value <= INT_MAX)
        read = text;
    else
        read = nonZero ? "1" : "0";
    return number;
}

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
