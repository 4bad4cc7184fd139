#include "platform/kitLog.h"

#include <cstdio>
#include <cstring>

namespace kitLog
{
// TEMP until the logger lands
static void emit(char type, const std::string& text) noexcept
{
    std::fprintf(stderr, "%c %s\n", type, text.c_str());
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
    emit(type, std::string(prefix) + text);
}
}
