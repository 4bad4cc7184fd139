/* The program's own printf: whatever any part of the program prints with it,
 * linked libraries included, goes to the log as an info line. GCC turns
 * printf("text\n") into puts and printf("x") into putchar, and fortified code
 * calls __printf_chk, so those are replaced as well. The link options of
 * vt_support pull this object into every program and export its symbols.
 *
 * Before a logger exists (and in test programs) the text goes to standard
 * output as the C library would print it, so that nothing printed is lost. */

/* The fortified headers would define printf as an inline wrapper. */
#undef _FORTIFY_SOURCE

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "support/printfOverride.h"

/* The C library's checking formatter behind __printf_chk. */
extern int __vsnprintf_chk(char* s, size_t maxlen, int flag, size_t slen, const char* format, va_list ap);
int __printf_chk(int flag, const char* format, ...);

enum { printf_buffer_size = 1024 };

/* buffer holds the formatted text (cut to 1023 characters); ap_copy is
 * the untouched argument list for the fallback. */
static int log_or_print(const char* buffer, const char* format, va_list ap_copy) {
    if (vt_log_printed_text(buffer)) return (int)strlen(buffer);
    return vfprintf(stdout, format, ap_copy);
}

int printf(const char* format, ...) {
    char buffer[printf_buffer_size];
    va_list ap, ap_copy;
    va_start(ap, format);
    va_copy(ap_copy, ap);
    int r = vsnprintf(buffer, sizeof buffer, format, ap);
    if (r >= 0) r = log_or_print(buffer, format, ap_copy);
    va_end(ap_copy);
    va_end(ap);
    return r;
}

int __printf_chk(int flag, const char* format, ...) {
    char buffer[printf_buffer_size];
    va_list ap, ap_copy;
    va_start(ap, format);
    va_copy(ap_copy, ap);
    /* Keeps the checks the caller was built for (%n in writable formats). */
    int r = __vsnprintf_chk(buffer, sizeof buffer, flag, sizeof buffer, format, ap);
    if (r >= 0) r = log_or_print(buffer, format, ap_copy);
    va_end(ap_copy);
    va_end(ap);
    return r;
}

int puts(const char* s) {
    /* The same text that printf("...\n") would have logged. */
    char buffer[printf_buffer_size];
    size_t n = strlen(s);
    if (n > printf_buffer_size - 2) n = printf_buffer_size - 2;
    memcpy(buffer, s, n);
    buffer[n] = '\n';
    buffer[n + 1] = '\0';
    if (vt_log_printed_text(buffer)) return (int)(n + 1);
    if (fputs(s, stdout) == EOF || fputc('\n', stdout) == EOF) return EOF;
    return 1;
}

int putchar(int c) {
    const unsigned char u = (unsigned char)c;
    const char buffer[2] = {(char)u, '\0'};
    if (vt_log_printed_text(buffer)) return u;
    return fputc(u, stdout);
}
