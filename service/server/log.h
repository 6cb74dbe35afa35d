// The service log: 14 channels, LogLevel/LogMask filtering, one write per line to standard error,
// hex dumps, function traces, assertions (log only) and fatal checks (log, then end the process).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum LogChannel : int {
    LC_ERROR = 0,       // "error: "
    LC_FUNC = 1,        // "func: "
    LC_DEBUG = 2,       // "debug: "  (assertions, fatal checks, crash-dump lines)
    LC_SERVER = 3,      // "Srv: "
    LC_PARAMS = 4,      // "Params: "
    LC_CONNECTION = 5,  // "C"
    LC_TASK = 6,        // "T"
    LC_SESSION = 7,     // "S"
    LC_SCSI = 8,        // "SCSI: "
    LC_SPTI = 9,        // "SPTI: "
    LC_IMAGE = 10,      // "img: "
    LC_PERF = 11,       // "perf: "
    LC_CONF = 12,       // "conf: "
    LC_NTSRV = 13,      // "ntsrv: "
};
constexpr int kLogChannelCount = 14;
// The level of a line written whatever LogLevel and LogMask say.
constexpr int kLogAlways = -1;
constexpr uint32_t kLogMaskDefault = 0x37f9;
constexpr uint32_t kLogMaskNoStderr = 0x40000000u;   // bit 30
constexpr uint32_t kLogMaskNoDebugger = 0x80000000u; // bit 31
constexpr int kLogLineMax = 4094;

int32_t logLevel();
void setLogLevel(int32_t level);
uint32_t logMask();
void setLogMask(uint32_t mask);
// True when a line of that channel and level would be written (level kLogAlways: always).
bool logEnabled(int channel, int level);
const char* logChannelPrefix(int channel);
// Where bit 31's output ("the debugger") goes; none by default. Tests may capture it.
void setLogDebuggerSink(void (*sink)(const char* line, size_t length));

class LogMessage {
public:
    LogMessage() = default;
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    // "%02d:%02d:%02d:%03d (%d) %s": UTC time, thread id, the channel's prefix.
    void header(int channel);
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendV(const char* format, va_list args);
    void appendText(const char* text);
    void appendBytes(const char* text, size_t length);
    // A line feed, then rows "  %04x %65s\n" of 16 bytes each.
    void appendHexDump(const void* data, size_t count);
    // Ends the line with LF unless it has one, writes it in one call; the length becomes 0.
    void write();
    const char* text() const { return m_text ? m_text : ""; }
    int32_t length() const { return m_length; }

private:
    char* m_text = nullptr;
    int32_t m_length = 0;
};

// One whole line: header, the formatted text, write. Nothing is formatted when the line is filtered out.
void logLine(int channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void logLineV(int channel, int level, const char* format, va_list args);
// A line with a prefix text after the header (a connection's "[0x%x], %s: ", a task's "[0x%x]: ").
void logLinePrefixedV(int channel, int level, const char* prefix, const char* format, va_list args);
// A line followed by a hex dump of the data.
void logHexDump(int channel, int level, const void* data, size_t count, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// ">>> %s" on entry and "<<< %s" on exit when LogLevel exceeds 2 and LogMask bit 1 is set.
class FunctionTrace {
public:
    explicit FunctionTrace(const char* name);
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    const char* m_name;
    bool m_on;
};

// "assertion failed: %s:%d (%s)" on the debug channel, always; execution goes on.
void assertionFailed(const char* file, int line, const char* expression);
// The exit code of a bug check: EX_SOFTWARE (internal software error), so that systemd and every caller
// see a failure and not a clean stop.
constexpr int kBugCheckExitCode = 70;
// "*BUG CHECK* %s:%d: '%s' failed" on the debug channel, always; then the process ends with
// kBugCheckExitCode.
[[noreturn]] void bugCheckFailed(const char* file, int line, const char* expression);
// Where bugCheckFailed ends the process (tests replace it to observe the line).
void setBugCheckExit(void (*exitFunction)(int code));

#define VANTRELL_ASSERT(expr) \
    do { if (!(expr)) assertionFailed(__FILE__, __LINE__, #expr); } while (0)
#define VANTRELL_ASSERT_TEXT(expr, text) \
    do { if (!(expr)) assertionFailed(__FILE__, __LINE__, text); } while (0)
#define VANTRELL_BUG_CHECK(expr) \
    do { if (!(expr)) bugCheckFailed(__FILE__, __LINE__, #expr); } while (0)
#define VANTRELL_BUG_CHECK_TEXT(expr, text) \
    do { if (!(expr)) bugCheckFailed(__FILE__, __LINE__, text); } while (0)
#define VANTRELL_TRACE(name) FunctionTrace functionTrace_(name)
