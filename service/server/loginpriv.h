// Log and assertion shorthands of the login, key, target, device and plug-in code (internal).
#pragma once

#include <cstdarg>
#include <cstdint>

class iScsiTask;

// Channels of the service log used here (bit numbers of LogMask).
enum : int {
    LCH_SERVER = 3,
    LCH_PARAMETERS = 4,
    LCH_TASK = 6,
    LCH_SESSION = 7,
    LCH_SCSI = 8,
};
constexpr int LLEVEL_ALWAYS = -1;

// level LLEVEL_ALWAYS writes the line whatever LogLevel and LogMask say.
void loginLog(int channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A task's line: "[0x%x]: " with the task's ITT before the text.
void loginTaskLog(const iScsiTask& task, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void loginAssertFailed(const char* file, int line, const char* expression);

#define KEY_LOG(level, ...) loginLog(LCH_PARAMETERS, (level), __VA_ARGS__)
#define KEY_LOG_ALWAYS(...) loginLog(LCH_PARAMETERS, LLEVEL_ALWAYS, __VA_ARGS__)
#define LOGIN_ASSERT(expr) \
    do { if (!(expr)) loginAssertFailed(__FILE__, __LINE__, #expr); } while (0)
#define LOGIN_ASSERT_TEXT(expr, text) \
    do { if (!(expr)) loginAssertFailed(__FILE__, __LINE__, text); } while (0)
#define KEY_ASSERT(expr) LOGIN_ASSERT(expr)

class String;
// formatSystemError's text for an errno value of a failed socket call.
String socketErrorText(int err);
