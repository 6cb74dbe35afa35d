// printf-style formatting into owned text. Texts are UTF-8; a result is cut to kFormatLimit bytes
// (at a character boundary), without an error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

constexpr std::size_t kFormatLimit = 4096;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void AssignFormat(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AssignFormatV(std::string& target, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// text cut to at most limit bytes, never inside a UTF-8 sequence.
std::string CutUtf8(std::string text, std::size_t limit);
