#pragma once
// Limits the file reader puts on values that an option's type would take
// silently (a port kept to its low 16 bits, a cross-fade that fills memory).

#include <cstddef>
#include <string>
#include <vector>

#include "config/configRecords.h"

// The longest cross-fade, in seconds: the delay line holds this much PCM per
// encoder, and minutes written for seconds would take gigabytes.
inline constexpr unsigned kMaxCrossfadeSeconds = 30;

// Checks the value of one statement (key lower-cased, statement the name as
// written, instance from its suffix, line its line number). False: the
// statement is refused. The value may be replaced by its limit. Either way a
// warning for the log is appended to warnings.
bool limitOptionValue(const std::string& key, const std::string& statement, long long instance, std::string& value,
                      const std::string& line, std::vector<std::string>& warnings);

// What an option's text is read as.
enum class optionKind { text, integer, count, port16, protocol, real, flag };
inline constexpr optionKind optionKindOf(const std::string*) { return optionKind::text; }
inline constexpr optionKind optionKindOf(const int*) { return optionKind::integer; }
inline constexpr optionKind optionKindOf(const unsigned*) { return optionKind::count; }
inline constexpr optionKind optionKindOf(const short*) { return optionKind::port16; }
inline constexpr optionKind optionKindOf(const serverProtocol*) { return optionKind::protocol; }
inline constexpr optionKind optionKindOf(const double*) { return optionKind::real; }
inline constexpr optionKind optionKindOf(const bool*) { return optionKind::flag; }

// The admin login and password travel in one base64 header line, which the
// admin server holds to 16 KiB: longer ones would lock every client out.
inline constexpr std::size_t kMaxAdminCredentialBytes = 4096;

// Why the text cannot be stored as the option's value when it is set by name
// (the admin API); empty when it can. A text must pass settingTextFault; a
// number must be a whole number of its kind inside the option's range
// (1-65535 for adminport and djport, 0-65535 for the ports that 0 turns off,
// 0-30 for xfade, 0 or 1 for shuffle and public, the capture's channels and
// rate, counts, gains of -60 to 60 dB); a bool flag takes any whole number,
// as the file does. Starts with the option's name.
std::string optionValueFault(const std::string& key, optionKind kind, const std::string& text);

// The same for a number statement of a file, as a phrase after "the value"
// ("is not a whole number"): a text that is no number or does not fit the
// option's type (which would read as 0 or overflow), a listener port outside
// 0-65535. Empty for texts, serverport (limitOptionValue) and empty values.
std::string fileNumberFault(const std::string& key, optionKind kind, const std::string& text);

// A flag's value as the file reader stores it. True when the text is a
// number (read is the text, or "1" for one too large for an int). False for
// anything else: read is what atoi makes of it, "1" or "0", and the reader
// warns, since "no" and "yes" both read as 0.
bool readFlagText(const std::string& text, std::string& read);

// A version-1 endpoint's source connection goes to its port + 1, so 65535
// would wrap to 0. The endpoint's protocol is known only once every file is
// read: the reader keeps such statements and asks here afterwards.
struct topPortStatement {
    std::string statement;  // as written
    long long instance = 0;
    std::string value;
    std::string line;
    // The endpoint's port when this statement is refused, with the top ports
    // right before it.
    short previous = 0;
    bool latest = true;  // no serverport statement of the endpoint follows
    std::string file;    // the file that holds it
};
// False, with a warning, when the statement must be refused for protocol.
bool portFitsProtocol(const topPortStatement& port, serverProtocol protocol, std::vector<std::string>& warnings);
// Whether value is a port that only a version-2 endpoint can use.
bool isTopPort(const std::string& value);
