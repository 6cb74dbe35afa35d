/*
 * Thin adapters between the connection, task and session code and the common log, buffer, list and
 * synchronization types. The log functions map an engine channel to a log channel and put the
 * object's own prefix in front, after first asking whether the line is wanted at all. The buffer
 * functions work on a block with an offset and a length, so that data can be consumed from the
 * front without moving it. The waiting functions block without a time-out, except for
 * threadWaitFinished, which takes one. They hold no state of their own.
 */
#include "enginepriv.h"

#include <cerrno>

#include "connection.h"
#include "log.h"
#include "session.h"
#include "syserror.h"
#include "task.h"

namespace {

constexpr uint32_t kKeepBufferBytes = 1u << 20;    // slots keep buffers up to this size between uses

int channelOf(EngineChannel c)
{
    switch (c) {
    case LOG_CONNECTION_CH: return LC_CONNECTION;
    case LOG_TASK_CH: return LC_TASK;
    case LOG_SESSION_CH: return LC_SESSION;
    case LOG_SCSI_CH: return LC_SCSI;
    }
    // Reached only by a value outside the enumerators, which still gets its line on the debug
    // channel.
    return LC_DEBUG;
}

} // namespace

void engineLog(EngineChannel channel, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logLineV(channelOf(channel), level, format, args);
    va_end(args);
}

void engineConnLog(iScsiConnection& connection, int level, const char* format, ...)
{
    // Tested before the prefix is built, so a disabled level costs neither the prefix nor the
    // formatting.
    if (!logEnabled(LC_CONNECTION, level))
        return;
    char prefix[96];
    connection.logPrefix(prefix, sizeof prefix);
    va_list args;
    va_start(args, format);
    logLinePrefixedV(LC_CONNECTION, level, prefix, format, args);
    va_end(args);
}

void engineTaskLog(iScsiTask& task, int level, const char* format, ...)
{
    if (!logEnabled(LC_TASK, level))
        return;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "[0x%x]: ", task.itt());
    va_list args;
    va_start(args, format);
    logLinePrefixedV(LC_TASK, level, prefix, format, args);
    va_end(args);
}

void engineSessionLog(iScsiSession& session, int level, const char* format, ...)
{
    if (!logEnabled(LC_SESSION, level))
        return;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "[0x%x]: ", session.number());
    va_list args;
    va_start(args, format);
    logLinePrefixedV(LC_SESSION, level, prefix, format, args);
    va_end(args);
}

void engineTaskHexDump(iScsiTask& task, int level, const char* title, const uint8_t* data, size_t length)
{
    logHexDump(LC_TASK, level, data, length, "[0x%x]: %s", task.itt(), title);
}

std::string engineSystemError(int error)
{
    // The text is copied into the std::string before the temporary that c_str() points into is
    // destroyed at the end of the statement.
    return formatSystemError(systemErrorFromErrno(error)).c_str();
}

int engineSocketError(int error)
{
    return socketErrorFromErrno(error);
}

// --- buffers --------------------------------------------------------------------------------------------

uint8_t* bufferData(Buffer& b) { return b.data ? b.data + b.offset : nullptr; }
uint8_t* bufferBlock(Buffer& b) { return b.data; }
uint32_t bufferSize(const Buffer& b) { return b.length; }
void bufferSetSize(Buffer& b, uint32_t size) { b.length = size; }

// Consumes n bytes from the front. The count is clipped so that the unsigned length cannot wrap:
// with 48 bytes left, advancing by 100 moves the offset by 48 and leaves length 0.
void bufferAdvance(Buffer& b, uint32_t n)
{
    if (n > b.length)
        n = b.length;
    b.offset += n;
    b.length -= n;
}

// A failed allocation shows as size 0, so a caller that asked for a non-zero length can test
// bufferSize afterwards.
void bufferAllocate(Buffer& b, uint32_t length, uint32_t prefix, uint32_t alignMask)
{
    if (!b.allocate(length, prefix, alignMask))
        b.length = 0;
}

void recycleBuffer(Buffer& b)
{
    // A block of exactly 1 MiB is still kept; for a kept block only the offset and length are
    // reset, while the memory and its capacity stay.
    if (b.capacity > kKeepBufferBytes)
        b.release();
    else
        b.offset = b.length = 0;
}

// --- lists ----------------------------------------------------------------------------------------------

void listAppend(List& list, ListItem* item) { list.append(item); }
void listUnlink(ListItem* item) { item->unlink(); }
ListItem* listFirst(List& list) { return list.first(); }
ListItem* listNext(List& list, ListItem* item) { return list.next(item); }

// --- kernel objects -------------------------------------------------------------------------------------

bool eventIsSet(Event& e) { return e.isSet(); }
void eventSet(Event& e) { e.set(); }
void semRelease(Semaphore& s) { s.release(1); }
bool semWait(Semaphore& s) { return s.wait(INFINITE_WAIT); }
void timerArmOnce(WaitableTimer& t, uint32_t milliseconds) { t.set(milliseconds, 0); }
void timerCancel(WaitableTimer& t) { t.cancel(); }

// The result is the position in the given list, so with two objects a signal on the second alone
// returns 1. The array holds at most 8 handles. A result outside 0 to n - 1 is turned into -1, so
// callers have one failure value to test.
int waitAnyOf(std::initializer_list<Handle*> objects)
{
    Handle* list[8] = {};
    int n = 0;
    for (Handle* h : objects) {
        if (n < 8)
            list[n++] = h;
    }
    int r = waitAny(list, n, INFINITE_WAIT);
    return r >= 0 && r < n ? r : -1;
}

bool threadStart(Thread& t, int (*procedure)(void*), void* parameter) { return t.start(0, procedure, parameter); }
// isOk() is tested first, so the id is compared only for a thread that was started.
bool threadIsCurrent(Thread& t) { return t.isOk() && t.id() == currentThreadId(); }
bool threadStarted(Thread& t) { return t.isOk(); }
void threadJoin(Thread& t) { t.wait(INFINITE_WAIT); }
bool threadWaitFinished(Thread& t, uint32_t milliseconds) { return t.wait(milliseconds); }
void threadDetach(Thread&) {}
