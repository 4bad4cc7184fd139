#include "platform/kitLog.h"

#include <cstdio>
#include <cstring>

#include "support/logger.h"

namespace kitLog
{
namespace
{
void emit(char type, const std::string& text) noexcept
{
    try
    {
        if (!g_logger)
            return;
        const uniString::utf8 t(text);
        switch (type)
        {
        case 'E': g_logger->log(logMsgError(t)); break;
        case 'W': g_logger->log(logMsgWarning(t)); break;
        case 'D': g_logger->log(logMsgDebug(t)); break;
        default: g_logger->log(logMsgInfo(t)); break;
        }
    }
    catch (...)
    {
        // Called from the libraries' callbacks: nothing may pass back into C code.
    }
}
}

void error(const std::string& text) noexcept { emit('E', text); }
void warning(const std::string& text) noexcept { emit('W', text); }
void info(const std::string& text) noexcept { emit('I', text); }
void debug(const std::string& text) noexcept { emit('D', text); }

void formatted(char type, const char* prefix, const char* format, va_list args) noexcept
{
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = 0;
    if (n == 0)
        return;
    try
    {
        emit(type, std::string(prefix) + text);
    }
    catch (...)
    {
    }
}
}
