/*
 * Formats each message into a fixed 4096-byte buffer, cutting longer text, and passes it to write
 * if one is set.
 */
#include "image_log.h"

#include <cstdarg>
#include <cstdio>

namespace caskell {

void ImageLog::operator()(LogKind kind, const char* operation, const char* format, ...) const
{
    if (!write)
        return;
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    write(kind, operation, text);
}

}  // namespace caskell
