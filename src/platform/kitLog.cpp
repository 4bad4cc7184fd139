/*
 * Passes messages to a logTag at the level a letter selects, and swallows exceptions on the way.
 * formatted turns printf-style arguments into text and, like error and warning, ends in emit.
 */
#include "platform/kitLog.h"

#include <cstdio>
#include <cstring>

namespace kitLog
{
namespace
{
void emit(char type, const logTag& tag, const std::string& text) noexcept
{
    try
    {
        switch (type)
        {
        case 'E': tag.error(text); break;
        case 'W': tag.warning(text); break;
        case 'D': tag.debug(text); break;
        // Other letters, such as 'I', log as info.
        default: tag.info(text); break;
        }
    }
    catch (...)
    {
        // Called from the libraries' callbacks: nothing may pass back into C code.
    }
}
}

void error(const logTag& tag, const std::string& text) noexcept { emit('E', tag, text); }
void warning(const logTag& tag, const std::string& text) noexcept { emit('W', tag, text); }

void formatted(char type, const logTag& tag, const char* library, const char* format, va_list args) noexcept
{
    char text[1024];
    va_list copy;
    // Formatting consumes the copy, leaving the caller's args untouched.
    va_copy(copy, args);
    std::vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = 0;
    if (n == 0)
        return;
    // Building the string can throw before emit's own try is reached.
    try
    {
        emit(type, tag, std::string(library) + ": " + text);
    }
    catch (...)
    {
    }
}
}
