// Option texts: number parsing, parameter lookup and descriptor text layout.
#pragma once

#include <cstdint>

#include "ssc_port.h"

// A null text gives 0. "+", "-" or a digit 1..9 starts a decimal number; "0" followed by 0..7 an octal
// one; "0x"/"0X" a hexadecimal one; anything else (also "0" alone) gives 0. Reading stops at the first
// character that does not belong to the number. Like the system's 32-bit long: decimal values saturate,
// octal and hexadecimal ones are read as unsigned 32-bit and reinterpreted.
int32_t Option_ParseNumber(const char* text);

// Copies text with its terminator to destination; returns the position just after the terminator.
char* String_CopyEnd(char* destination, const char* text);

// The value of the named parameter in a terminated array (exact compare), or null.
const char* Params_Find(const SSC_PARAMETER* parameters, const char* name);

// The same for a counted array, as SscPort_Init and SscPort_Create receive it; the first match wins.
const char* Params_FindCounted(const SSC_PARAMETER* parameters, uint32_t count, const char* name);
