#pragma once
// A shared library that prints with the C library's printf family, as a
// linked codec library would. The calls are chosen so that the compiler
// emits printf, puts, putchar and __printf_chk.

#ifdef __cplusplus
extern "C" {
#endif

void sharedPrinterFormat(const char* word, int number);  // printf with arguments
void sharedPrinterLine(void);                            // printf("...\n") -> puts
void sharedPrinterChar(void);                            // printf("S") -> putchar
void sharedPrinterChecked(int number);                   // what fortified code calls

#ifdef __cplusplus
}
#endif
