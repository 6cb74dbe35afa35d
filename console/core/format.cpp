#include "console/core/format.h"

#include <cstdio>

std::string CutUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back off over continuation bytes (10xxxxxx) so no character is cut in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string FormatV(const char* format, va_list args) {
    char buffer[kFormatLimit + 1];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) <= kFormatLimit) return std::string(buffer, static_cast<std::size_t>(n));
    // Longer than the limit: format whole, then cut at a character boundary.
    std::string whole(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(whole.data(), whole.size(), format, copy);
    va_end(copy);
    whole.resize(static_cast<std::size_t>(n));
    return CutUtf8(std::move(whole), kFormatLimit);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string result = FormatV(format, args);
    va_end(args);
    return result;
}

void AssignFormatV(std::string& target, const char* format, va_list args) { target = FormatV(format, args); }

void AssignFormat(std::string& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    target = FormatV(format, args);
    va_end(args);
}
