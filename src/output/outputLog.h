#pragma once
// Log lines of the server output, queued to the one global logger; dropped
// while none exists. Each caller puts its own tag in the text.

#include <string>

namespace outputLog {

void error(const std::string& text);
void warning(const std::string& text);
void info(const std::string& text);
void debug(const std::string& text);

// The text with the value of every "pass=" parameter replaced by "*****",
// so that a title request can be logged without its password.
std::string maskPassword(const std::string& text);

} // namespace outputLog
