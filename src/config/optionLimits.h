#pragma once
// Limits the file reader puts on values that an option's type would take
// silently (a port kept to its low 16 bits, a cross-fade that fills memory).

#include <string>
#include <vector>

// The longest cross-fade, in seconds: the delay line holds this much PCM per
// encoder, and minutes written for seconds would take gigabytes.
inline constexpr unsigned kMaxCrossfadeSeconds = 30;

// Checks the value of one statement (key lower-cased, statement the name as
// written, instance from its suffix, line its line number). False: the
// statement is refused. The value may be replaced by its limit. Either way a
// warning for the log is appended to warnings.
bool limitOptionValue(const std::string& key, const std::string& statement, long long instance, std::string& value,
                      const std::string& line, std::vector<std::string>& warnings);
