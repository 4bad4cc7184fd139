#pragma once

void otherUnitFormat(int number);         // printf with arguments
void otherUnitLine();                     // printf("...\n") -> puts
void otherUnitChar();                     // printf("O") -> putchar
void otherUnitString(const char* text);   // printf("%s\n", s) -> puts
