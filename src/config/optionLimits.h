#pragma once
// Limits the file reader puts on values that an option's type would take
// silently (a port kept to its low 16 bits, a cross-fade that fills memory).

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
};
// False, with a warning, when the statement must be refused for protocol.
bool portFitsProtocol(const topPortStatement& port, serverProtocol protocol, std::vector<std::string>& warnings);
// Whether value is a port that only a version-2 endpoint can use.
bool isTopPort(const std::string& value);
