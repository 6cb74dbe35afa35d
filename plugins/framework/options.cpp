/*
 * Turns option texts into numbers and looks up parameters by name. Option_ParseNumber picks the
 * base from the first one or two characters and passes the rest to readDecimal or readUnsigned,
 * which stop at the first foreign character.
 */
#include "options.h"

#include <cstring>

namespace {

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than either base used, so any other character, the terminator included, ends the loop
    // in readUnsigned.
    return 99;
}

// Unsigned 32-bit reading in base 8 or 16, saturating like the system's unsigned conversion.
uint32_t readUnsigned(const char* p, int base)
{
    uint64_t value = 0;
    for (; digitValue(*p) < base; ++p) {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(*p));
        if (value > UINT32_MAX)
            value = UINT32_MAX + 1ull;   // keeps saturated without overflowing 64 bits
    }
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

int32_t readDecimal(const char* p)
{
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The clamp is 2147483648, one above INT32_MAX, so that "-2147483648" can still be negated
        // exactly; a positive result is cut to INT32_MAX at the end.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

int32_t Option_ParseNumber(const char* text)
{
    if (text == nullptr)
        return 0;
    char c = text[0];
    if (c == '+' || c == '-' || (c >= '1' && c <= '9'))
        return readDecimal(text);
    if (c != '0')
        return 0;
    char d = text[1];
    // "010" gives 8 and "0xFFFFFFFF" gives -1, while "08" falls through to 0.
    if (d >= '0' && d <= '7')
        return static_cast<int32_t>(readUnsigned(text + 1, 8));
    if (d == 'x' || d == 'X')
        return static_cast<int32_t>(readUnsigned(text + 2, 16));
    return 0;
}

char* String_CopyEnd(char* destination, const char* text)
{
    size_t length = std::strlen(text) + 1;
    std::memcpy(destination, text, length);
    return destination + length;
}

const char* Params_Find(const SSC_PARAMETER* parameters, const char* name)
{
    if (parameters == nullptr || name == nullptr)
        return nullptr;
    for (const SSC_PARAMETER* p = parameters; p->Name != nullptr; ++p) {
        if (std::strcmp(p->Name, name) == 0)
            return p->Value;
    }
    return nullptr;
}

const char* Params_FindCounted(const SSC_PARAMETER* parameters, uint32_t count, const char* name)
{
    if (parameters == nullptr || name == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // The count ends this array, so an entry with a null name is skipped and does not stop the
        // search.
        if (parameters[i].Name != nullptr && std::strcmp(parameters[i].Name, name) == 0)
            return parameters[i].Value;
    }
    return nullptr;
}
