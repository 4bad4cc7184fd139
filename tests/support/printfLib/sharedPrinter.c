/*
 * Each function prints one fixed shape of text through printf, except the last, which calls
 * __printf_chk by name and so needs no fortified build.
 */
#include "sharedPrinter.h"

#include <stdio.h>

/* Declared here because only fortified headers declare it. */
extern int __printf_chk(int flag, const char* format, ...);

void sharedPrinterFormat(const char* word, int number) { printf("shared %s %d\n", word, number); }

void sharedPrinterLine(void) { printf("shared line\n"); }

void sharedPrinterChar(void) { printf("S"); }

void sharedPrinterChecked(int number) { __printf_chk(1, "shared checked %d\n", number); }
