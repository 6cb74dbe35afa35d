// Numbers and booleans of options and variables.
#pragma once

#include <cstdint>

// Decimal after '+', '-' or 1-9; octal after '0' and 0-7; hexadecimal after "0x"/"0X"; anything else
// gives 0. Hexadecimal and octal are read as unsigned 32-bit and reinterpreted, so 0xC0000000 works.
int32_t parseNumber(const char* text);
// The "yes" rule: true exactly for the three lower-case letters "yes".
bool isYes(const char* text);
