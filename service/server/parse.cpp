/*
 * Turns option text into 32-bit numbers and tests for the word "yes". It keeps no state and
 * reports no errors: null or unreadable text gives 0 or false, and reading stops at the first
 * character that does not fit, so "12ab" gives 12.
 */
#include "parse.h"

#include <algorithm>
#include <cstring>

int32_t parseNumber(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    char c = *p;
    // A sign commits to decimal: "-010" gives -10, and "-0x10" stops at the x and gives 0.
    if (c == '+' || c == '-' || (c >= '1' && c <= '9')) {
        bool negative = c == '-';
        if (c == '+' || c == '-')
            ++p;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
            // Holding the value just past 32 bits keeps long input from wrapping the 64-bit total;
            // the clamps then yield INT32_MAX, or INT32_MIN after a minus.
            if (value > 0xFFFFFFFFull)
                value = 0xFFFFFFFFull + 1;  // saturate; reinterpreted below
            ++p;
        }
        int64_t v = negative ? -int64_t(value) : int64_t(value);
        if (v > INT32_MAX)
            v = INT32_MAX;
        if (v < INT32_MIN)
            v = INT32_MIN;
        return int32_t(v);
    }
    if (c != '0')
        return 0;
    // Too many digits saturate at 0xFFFFFFFF, as an unsigned 32-bit conversion does.
    if (p[1] >= '0' && p[1] <= '7') {
        uint64_t wide = 0;
        for (p += 1; *p >= '0' && *p <= '7'; ++p)
            wide = std::min<uint64_t>(wide * 8 + uint64_t(*p - '0'), 0xFFFFFFFFull);
        return int32_t(uint32_t(wide));
    }
    if (p[1] == 'x' || p[1] == 'X') {
        uint64_t wide = 0;
        for (p += 2;; ++p) {
            char d = *p;
            uint32_t digit;
            if (d >= '0' && d <= '9')
                digit = uint32_t(d - '0');
            else if (d >= 'a' && d <= 'f')
                digit = uint32_t(d - 'a' + 10);
            else if (d >= 'A' && d <= 'F')
                digit = uint32_t(d - 'A' + 10);
            else
                break;
            wide = std::min<uint64_t>(wide * 16 + digit, 0xFFFFFFFFull);
        }
        // "0xFFFFFFFF" returns -1 here, while 4294967295 in decimal is clamped.
        return int32_t(uint32_t(wide));
    }
    return 0;
}

bool isYes(const char* text)
{
    return text && std::strcmp(text, "yes") == 0;
}
