// Prints from a translation unit of its own, with the header's printf, so
// that the compiler's own rewrites (puts, putchar) apply as anywhere else.
#include "support/printfLib/otherUnitPrinter.h"

#include <cstdio>

void otherUnitFormat(int number) { std::printf("other unit %d\n", number); }
void otherUnitLine() { std::printf("other unit line\n"); }
void otherUnitChar() { std::printf("O"); }
void otherUnitString(const char* text) { std::printf("%s\n", text); }
