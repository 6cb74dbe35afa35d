/*
 * Formats printf-style text into a stack buffer and hands it to a file descriptor in one write
 * call. The levelled functions compare the level first, then send a prefix through writeLine and,
 * where there is a message, the message through writeFormatted. Log_Printf goes straight to
 * writeFormatted, with neither level check nor prefix. Module, level and descriptor are separate
 * atomics, so they can be changed while other threads log.
 */
#include "plugin_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<const char*> g_module{"Plugin"};
std::atomic<int> g_level{3};
std::atomic<int> g_fd{2};

constexpr size_t LOG_BUFFER_SIZE = 4096;

void writeFormatted(const char* format, va_list args)
{
    char buffer[LOG_BUFFER_SIZE];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needs, not what it stored: 5000 is cut to 4096
    // here, so the write never reads past the buffer.
    size_t length = static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer);
    // A text that did not fit is written as the whole buffer (its last byte is the formatter's zero).
    ssize_t written = ::write(g_fd.load(), buffer, length);
    (void)written;
}

void writeLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeFormatted(format, args);
    va_end(args);
}

// The kernel's thread id; the prefixes print it in hex, so thread 4660 shows as 1234.
unsigned threadId() { return static_cast<unsigned>(::gettid()); }

void prefixed(int minimum, const char* prefixFormat, const char* operation, const char* format, va_list args)
{
    // At level 2 a notice (minimum 2) passes and a detail line (minimum 3) stops here, before any
    // formatting.
    if (g_level.load() < minimum)
        return;
    // The prefix travels in writeLine's own argument list, which leaves args unread for the
    // message below.
    writeLine(prefixFormat, g_module.load(), threadId(), operation ? operation : "");
    writeFormatted(format, args);
}

}  // namespace

// Null is stored as an empty text, so the %s in the prefixes never receives a null module.
void Log_SetModule(const char* module) { g_module.store(module ? module : ""); }
const char* Log_Module() { return g_module.load(); }
void Log_SetLevel(int level) { g_level.store(level); }
int Log_Level() { return g_level.load(); }
void Log_SetDescriptor(int fd) { g_fd.store(fd); }

void Log_Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeFormatted(format, args);
    va_end(args);
}

void Log_Error(const char* operation, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    prefixed(0, "%s[%x] *ERROR* %s: ", operation, format, args);
    va_end(args);
}

void Log_Notice(const char* operation, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    prefixed(2, "%s[%x] *%s: ", operation, format, args);
    va_end(args);
}

void Log_Detail(const char* operation, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    prefixed(3, "%s[%x]  %s: ", operation, format, args);
    va_end(args);
}

void Log_Enter(const char* operation)
{
    if (g_level.load() >= 3)
        writeLine("%s[%x]->%s >>\n", g_module.load(), threadId(), operation);
}

void Log_Exit(const char* operation, int32_t status)
{
    if (g_level.load() >= 3)
        writeLine("%s[%x]<-%s << Return (0x%x)\n", g_module.load(), threadId(), operation,
                  static_cast<unsigned>(status));
}

void Log_ExitVoid(const char* operation)
{
    if (g_level.load() >= 3)
        writeLine("%s[%x]<-%s <<\n", g_module.load(), threadId(), operation);
}
