#include "parse.h"

#include <cstring>

int32_t parseNumber(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    char c = *p;
    if (c == '+' || c == '-' || (c >= '1' && c <= '9')) {
        bool negative = c == '-';
        if (c == '+' || c == '-')
            ++p;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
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
    uint32_t value = 0;
    if (p[1] >= '0' && p[1] <= '7') {
        for (p += 1; *p >= '0' && *p <= '7'; ++p)
            value = value * 8 + uint32_t(*p - '0');
        return int32_t(value);
    }
    if (p[1] == 'x' || p[1] == 'X') {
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
            value = value * 16 + digit;
        }
        return int32_t(value);
    }
    return 0;
}

bool isYes(const char* text)
{
    return text && std::strcmp(text, "yes") == 0;
}
