// Log lines of the login, key, target, device and plug-in code, on the service log.
#include "loginpriv.h"

#include <cstdio>

#include "log.h"
#include "syserror.h"
#include "task.h"

// The arguments are passed on as a va_list, so the format is expanded only in logLineV.
void loginLog(int channel, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logLineV(channel, level, format, args);
    va_end(args);
}

void loginTaskLog(const iScsiTask& task, int level, const char* format, ...)
{
    // The longest prefix, with eight hex digits, takes 14 characters and the terminator, so 24
    // bytes are enough.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "[0x%x]: ", task.itt());
    va_list args;
    va_start(args, format);
    logLinePrefixedV(LC_TASK, level, prefix, format, args);
    va_end(args);
}

// File and line come from the assertion macros and so name the failed check, not this function.
void loginAssertFailed(const char* file, int line, const char* expression)
{
    assertionFailed(file, line, expression);
}

// The errno value is first mapped to the numbering that formatSystemError expects.
String socketErrorText(int err)
{
    return formatSystemError(socketErrorFromErrno(err));
}
