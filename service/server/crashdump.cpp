/*
 * Writes a core dump and log lines when the process faults, and runs thread bodies inside a fault
 * frame. installCrashHandlers comes first: it stores the dump folder and registers faultWriter,
 * which leads through crashFilter to writeCrashDump. That path can run in a signal handler, so
 * text is built in fixed buffers and written with raw system calls. A lock held by thread id lets
 * one thread dump at a time.
 */
#include "crashdump.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"
#include "platform/coredump.h"
#include "platform/programpath.h"
#include "platform/syserror.h"

namespace {

// Filled in advance so that the fault path need not allocate. While it is empty the dump path is a
// bare file name, relative to the current directory.
char g_folder[4096];
size_t g_folderLength = 0;

// The dump lock: recursive, and safe to take in a signal handler (a spin on the owner's thread id).
std::atomic<long> g_dumpOwner{0};
// Touched only by the thread that owns the lock, so it need not be atomic.
int g_dumpDepth = 0;

void lockDump()
{
    long self = syscall(SYS_gettid);
    if (g_dumpOwner.load() == self) {
        ++g_dumpDepth;
        return;
    }
    // A failed exchange overwrites expected with the current owner, so it is set back to 0 before
    // each retry, after a pause of 1 ms.
    long expected = 0;
    while (!g_dumpOwner.compare_exchange_weak(expected, self)) {
        expected = 0;
        struct timespec pause{0, 1000000};
        syscall(SYS_nanosleep, &pause, nullptr);
    }
    g_dumpDepth = 1;
}

void unlockDump()
{
    if (--g_dumpDepth == 0)
        g_dumpOwner.store(0);
}

// A line built without allocation.
struct SafeLine {
    // The extra bytes leave room behind the longest text for the LF or NUL that callers put at
    // text[length]. Longer text is cut off without notice.
    char text[kLogLineMax + 2];
    size_t length = 0;
    void add(const char* s)
    {
        while (*s && length < kLogLineMax)
            text[length++] = *s++;
    }
    // Digits are collected from the lowest up and copied in reverse: 7 with width 2 is stored as
    // '7', '0' and comes out as "07". The width only pads, it never cuts.
    void number(unsigned long long v, int width)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width)
            digits[n++] = '0';
        while (n && length < kLogLineMax)
            text[length++] = digits[--n];
    }
};

// Turns days since 1970-01-01 into a Gregorian date. Years are counted from 1 March, which puts
// the leap day last. Day 0 becomes 719468: era 4, year of era 369, day of year 306, mp 10, hence 1
// January, and the year gains 1 to give 1970.
void civil(long long days, int* year, unsigned* month, unsigned* day)
{
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = unsigned(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = int(yoe + era * 400 + (*month <= 2));
}

// "%02d:%02d:%02d:%03d (%d) debug: " and the text, one write to standard error.
void writeDebugLine(const char* a, const char* b = "", const char* c = "", const char* d = "", const char* e = "")
{
    if (logMask() & kLogMaskNoStderr)
        return;
    struct timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    long long secondsOfDay = now.tv_sec % 86400;
    SafeLine line;
    line.number(static_cast<unsigned long long>(secondsOfDay / 3600), 2);
    line.add(":");
    line.number(static_cast<unsigned long long>(secondsOfDay / 60 % 60), 2);
    line.add(":");
    line.number(static_cast<unsigned long long>(secondsOfDay % 60), 2);
    line.add(":");
    line.number(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
    line.add(" (");
    line.number(static_cast<unsigned long long>(syscall(SYS_gettid)), 1);
    line.add(") ");
    line.add(logChannelPrefix(LC_DEBUG));
    line.add(a);
    line.add(b);
    line.add(c);
    line.add(d);
    line.add(e);
    line.text[line.length++] = '\n';
    syscall(SYS_write, 2, line.text, line.length);
}

void faultWriter(const platform::FaultContext& fault)
{
    crashFilter(fault, kExceptionExecuteHandler);
}

}  // namespace

// The time is UTC: 1700000000 gives "Vantrell.20231114.221320.mdmp". The buffer must hold the name
// and its NUL, 30 bytes with a four-digit year.
void crashDumpFileName(long long unixSeconds, char* buffer)
{
    int year;
    unsigned month, day;
    // Rounds down before 1970 too: -1 gives day -1 and second 86399, not day 0 and a negative
    // time.
    long long days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
    long long secondsOfDay = unixSeconds - days * 86400;
    civil(days, &year, &month, &day);
    SafeLine name;
    name.add("Vantrell.");
    name.number(static_cast<unsigned long long>(year), 2);
    name.number(month, 2);
    name.number(day, 2);
    name.add(".");
    name.number(static_cast<unsigned long long>(secondsOfDay / 3600), 2);
    name.number(static_cast<unsigned long long>(secondsOfDay / 60 % 60), 2);
    name.number(static_cast<unsigned long long>(secondsOfDay % 60), 2);
    name.add(".mdmp");
    std::memcpy(buffer, name.text, name.length);
    buffer[name.length] = '\0';
}

void installCrashHandlers()
{
    std::string folder = platform::programFolder();
    // Keeps 64 bytes free for the file name that writeCrashDump appends.
    g_folderLength = std::min(folder.size(), sizeof g_folder - 64);
    std::memcpy(g_folder, folder.data(), g_folderLength);
    g_folder[g_folderLength] = '\0';
    platform::prepareCoreDump();
    platform::installFaultHandlers(faultWriter);
}

void writeCrashDump(const platform::FaultContext& fault)
{
    // Restored at the end, because the interrupted code may be about to read errno.
    int savedErrno = errno;
    lockDump();
    writeDebugLine("The program encountered a serious error and may be closed. Crash dump will be created.");
    char path[sizeof g_folder];
    std::memcpy(path, g_folder, g_folderLength);
    struct timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    crashDumpFileName(now.tv_sec, path + g_folderLength);
    int rc = platform::writeCoreDump(path, fault);
    if (rc == 0) {
        writeDebugLine("Minidump '", path, "' created successfully.");
    } else {
        // formatSystemError allocates; the errno text and the system's number stand in for it here.
        SafeLine reason;
        // Returns a constant, untranslated text, or null for an unknown number.
        const char* text = strerrordesc_np(rc);
        reason.add(text ? text : "An unknown system error occurred");
        reason.add(" (code: ");
        reason.number(static_cast<unsigned long long>(platform::windowsError(rc) & ~platform::kErrnoBase), 1);
        reason.add(")");
        reason.text[reason.length] = '\0';
        writeDebugLine("Cannot create minidump file '", path, "': ", reason.text, ".");
    }
    unlockDump();
    errno = savedErrno;
}

// SIGTRAP, the breakpoint signal, is passed on without a dump. Otherwise the dump is written first
// and the caller's disposition returned unchanged.
int crashFilter(const platform::FaultContext& fault, int disposition)
{
    if (fault.signo == SIGTRAP)
        return kExceptionContinueSearch;
    writeCrashDump(fault);
    return disposition;
}

// Returns false when the body was ended by a fault, so the caller can still clean up.
bool runWorkerGuarded(void (*body)(void*), void* parameter)
{
    return platform::runWithFaultFrame(body, parameter);
}

int runMainThreadGuarded(int (*body)(void*), void* parameter)
{
    // The frame takes a function without a result, so the body's return value travels back through
    // this struct.
    struct Call {
        int (*body)(void*);
        void* parameter;
        int result;
    } call{body, parameter, 0};
    bool ok = platform::runWithFaultFrame([](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result = c->body(c->parameter);
    }, &call);
    if (!ok) {
        logLine(LC_ERROR, kLogAlways, "Terminating the application because of exception.");
        // Ends the process at once, without running exit handlers or static destructors on state
        // the fault may have damaged.
        _exit(1);
    }
    return call.result;
}
