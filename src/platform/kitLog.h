#ifndef VT_PLATFORM_KITLOG_H
#define VT_PLATFORM_KITLOG_H

// Log lines of the encoder kits, kept in one place so that the kits' .cpp files need only the
// library they wrap. Internal to src/platform.

#include <cstdarg>
#include <string>

#include "support/logTag.h"

// The tag's line at each level. They never throw: the kits' entry points are noexcept and the
// library callbacks must not let anything pass back into C code.
namespace kitLog
{
void error(const logTag& tag, const std::string& text) noexcept;
void warning(const logTag& tag, const std::string& text) noexcept;

// Formats a library's printf-style message into a 1,024-byte buffer, drops its trailing line
// breaks and logs it as the tag's line "<library>: <message>"; empty messages are not logged.
void formatted(char type, const logTag& tag, const char* library, const char* format, va_list args) noexcept;
}

#endif
