#ifndef VT_PLATFORM_KITLOG_H
#define VT_PLATFORM_KITLOG_H

// Log lines of the encoder kits, kept in one place so that the kits' .cpp files need only the
// library they wrap. Internal to src/platform.

#include <cstdarg>
#include <string>

namespace kitLog
{
void error(const std::string& text) noexcept;
void warning(const std::string& text) noexcept;
void info(const std::string& text) noexcept;
void debug(const std::string& text) noexcept;

// Formats a library's printf-style message into a 1,024-byte buffer, drops its trailing line
// breaks and logs it with the prefix; empty messages are not logged.
void formatted(char type, const char* prefix, const char* format, va_list args) noexcept;
}

#endif
