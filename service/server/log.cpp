#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "memory.h"
#include "sync.h"
#include "syserror.h"

namespace {

// These are constant-initialized, so they hold their defaults before any static constructor runs
// and such a constructor may already log.
std::atomic<int32_t> g_level{1};
std::atomic<uint32_t> g_mask{kLogMaskDefault};
std::atomic<void (*)(const char*, size_t)> g_debugger{nullptr};
std::atomic<void (*)(int)> g_bugCheckExit{nullptr};

// Indexed by LogChannel, so the order must match that enum.
const char* const kPrefixes[kLogChannelCount] = {
    "error: ", "func: ", "debug: ", "Srv: ", "Params: ", "C", "T", "S",
    "SCSI: ", "SPTI: ", "img: ", "perf: ", "conf: ", "ntsrv: ",
};

// Holds kLogLineMax (4094) bytes of text plus the line feed that write may add and the terminating
// NUL: exactly 4096. Raising the line limit means raising this too.
constexpr size_t kBlockSize = 4096;

void reportDuplicateFailure(int errnoValue)
{
    logLine(LC_DEBUG, kLogAlways, "'DuplicateHandle' failed: %s.",
            formatSystemError(systemErrorFromErrno(errnoValue)).text());
}

// Every program that logs links this file, so the kernel-object layer reports through the log from the start.
const struct DuplicateFailureHook {
    DuplicateFailureHook() { platform::setDuplicateFailureReporter(reportDuplicateFailure); }
} g_duplicateFailureHook;

}  // namespace

// Relaxed order is enough because each setting stands alone and publishes no other data.
int32_t logLevel() { return g_level.load(std::memory_order_relaxed); }
void setLogLevel(int32_t level) { g_level.store(level, std::memory_order_relaxed); }
uint32_t logMask() { return g_mask.load(std::memory_order_relaxed); }
void setLogMask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }
void setLogDebuggerSink(void (*sink)(const char*, size_t)) { g_debugger.store(sink); }
void setBugCheckExit(void (*exitFunction)(int)) { g_bugCheckExit.store(exitFunction); }

bool logEnabled(int channel, int level)
{
    if (level < 0)
        return true;
    if (channel < 0 || channel >= kLogChannelCount)
        return false;
    // The comparison is strict: at the default level 1, level 0 lines pass and level 1 lines do
    // not. The default mask 0x37f9 has bits 1, 2 and 11 clear, so function, debug and performance
    // lines then appear only at kLogAlways.
    return logLevel() > level && (logMask() & (1u << channel));
}

const char* logChannelPrefix(int channel)
{
    return channel >= 0 && channel < kLogChannelCount ? kPrefixes[channel] : "";
}

LogMessage::~LogMessage()
{
    memFree(m_text);
}

void LogMessage::appendBytes(const char* text, size_t length)
{
    if (!m_text)
        m_text = static_cast<char*>(memAlloc(kBlockSize));
    // Text beyond the limit is cut off silently, leaving the two reserved bytes free.
    size_t room = size_t(kLogLineMax) - size_t(m_length);
    if (length > room)
        length = room;
    std::memcpy(m_text + m_length, text, length);
    m_length += int32_t(length);
    m_text[m_length] = 0;
}

void LogMessage::header(int channel)
{
    timeval now;
    gettimeofday(&now, nullptr);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    append("%02d:%02d:%02d:%03d (%u) %s", utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_usec / 1000),
           currentThreadId(), logChannelPrefix(channel));
}

void LogMessage::append(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    appendV(format, args);
    va_end(args);
}

void LogMessage::appendV(const char* format, va_list args)
{
    if (!m_text)
        m_text = static_cast<char*>(memAlloc(kBlockSize));
    size_t room = size_t(kLogLineMax) - size_t(m_length);
    if (room == 0)
        return;
    // The size passed includes the NUL. The result is the untruncated length, so it is clamped
    // below: with 4000 bytes held, room is 94, and a result of 200 brings the length to 4094.
    int n = std::vsnprintf(m_text + m_length, room + 1, format, args);
    if (n < 0)
        return;
    m_length += int32_t(size_t(n) < room ? size_t(n) : room);
    m_text[m_length] = 0;
}

void LogMessage::appendText(const char* text)
{
    if (text)
        appendBytes(text, std::strlen(text));
}

void LogMessage::appendHexDump(const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    appendText("\n");
    static const char kHex[] = "0123456789abcdef";
    // Each row takes 73 bytes (7 for the offset, 48 hex, 16 characters, a space and a line feed),
    // so a long dump ends when the line is full. Offsets wrap after ffff.
    for (size_t row = 0; row < count && m_length < kLogLineMax; row += 16) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "  %04x ", unsigned(row & 0xFFFF));
        char* p = line + n;
        for (size_t i = 0; i < 16; ++i) {
            if (row + i < count) {
                *p++ = kHex[bytes[row + i] >> 4];
                *p++ = kHex[bytes[row + i] & 15];
            } else {
                *p++ = ' ';
                *p++ = ' ';
            }
            *p++ = ' ';
        }
        // A short last row is padded in both columns to keep them aligned. Only bytes below 0x20
        // become dots; those from 0x7f up go out unchanged.
        for (size_t i = 0; i < 16; ++i) {
            if (row + i < count) {
                uint8_t b = bytes[row + i];
                *p++ = b < 0x20 ? '.' : char(b);
            } else {
                *p++ = ' ';
            }
        }
        *p++ = ' ';
        *p++ = '\n';
        appendBytes(line, size_t(p - line));
    }
}

void LogMessage::write()
{
    if (!m_text)
        return;
    if (m_length == 0 || m_text[m_length - 1] != '\n') {
        m_text[m_length++] = '\n';
        m_text[m_length] = 0;
    }
    // Read once, so both outputs follow the same mask even if another thread changes it meanwhile.
    uint32_t mask = logMask();
    if (!(mask & kLogMaskNoStderr)) {
        size_t done = 0;
        // Continues after a partial write and retries when a signal interrupts; any other error
        // drops the rest of the line.
        while (done < size_t(m_length)) {
            ssize_t n = ::write(2, m_text + done, size_t(m_length) - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    if (!(mask & kLogMaskNoDebugger)) {
        if (auto sink = g_debugger.load())
            sink(m_text, size_t(m_length));
    }
    // The buffer is kept, so the message can be filled again.
    m_length = 0;
}

void logLineV(int channel, int level, const char* format, va_list args)
{
    if (!logEnabled(channel, level))
        return;
    LogMessage m;
    m.header(channel);
    m.appendV(format, args);
    m.write();
}

void logLine(int channel, int level, const char* format, ...)
{
    if (!logEnabled(channel, level))
        return;
    va_list args;
    va_start(args, format);
    logLineV(channel, level, format, args);
    va_end(args);
}

void logLinePrefixedV(int channel, int level, const char* prefix, const char* format, va_list args)
{
    if (!logEnabled(channel, level))
        return;
    LogMessage m;
    m.header(channel);
    m.appendText(prefix);
    m.appendV(format, args);
    m.write();
}

void logHexDump(int channel, int level, const void* data, size_t count, const char* format, ...)
{
    if (!logEnabled(channel, level))
        return;
    LogMessage m;
    m.header(channel);
    va_list args;
    va_start(args, format);
    m.appendV(format, args);
    va_end(args);
    m.appendHexDump(data, count);
    m.write();
}

// The decision is stored, so an entry line gets its exit line even if level or mask changes in
// between.
FunctionTrace::FunctionTrace(const char* name)
    : m_name(name), m_on(logLevel() > 2 && (logMask() & (1u << LC_FUNC)))
{
    if (m_on)
        logLine(LC_FUNC, kLogAlways, ">>> %s", m_name);
}

FunctionTrace::~FunctionTrace()
{
    if (m_on)
        logLine(LC_FUNC, kLogAlways, "<<< %s", m_name);
}

void assertionFailed(const char* file, int line, const char* expression)
{
    logLine(LC_DEBUG, kLogAlways, "assertion failed: %s:%d (%s)", file, line, expression);
}

void bugCheckFailed(const char* file, int line, const char* expression)
{
    logLine(LC_DEBUG, kLogAlways, "*BUG CHECK* %s:%d: '%s' failed", file, line, expression);
    if (auto exitFunction = g_bugCheckExit.load())
        exitFunction(kBugCheckExitCode);
    // Static destructors must not race the threads that are still running.
    _exit(kBugCheckExitCode);
}
