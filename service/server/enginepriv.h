// Private helpers of the connection, task and session code: log lines with the connection, task and
// session prefixes, and the few calls on the common types that this code makes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "buffer.h"
#include "list.h"
#include "log.h"
#include "sync.h"

class iScsiConnection;
class iScsiTask;
class iScsiSession;

// Log channels used here.
enum EngineChannel { LOG_CONNECTION_CH, LOG_TASK_CH, LOG_SESSION_CH, LOG_SCSI_CH };

// printf-style lines; level kLogAlways (-1) writes always.
void engineLog(EngineChannel channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void engineConnLog(iScsiConnection& connection, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void engineTaskLog(iScsiTask& task, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void engineSessionLog(iScsiSession& session, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void engineTaskHexDump(iScsiTask& task, int level, const char* title, const uint8_t* data, size_t length);
std::string engineSystemError(int error);
// errno of a socket call as the system's socket error number (10058 shut down, ...).
int engineSocketError(int error);

#define ENG_LOG(channel, level, ...) engineLog(channel, level, __VA_ARGS__)
#define ENG_CONN_LOG(conn, level, ...) engineConnLog(conn, level, __VA_ARGS__)
#define ENG_CONN_ALWAYS(conn, ...) engineConnLog(conn, -1, __VA_ARGS__)
#define ENG_TASK_LOG(task, level, ...) engineTaskLog(task, level, __VA_ARGS__)
#define ENG_TASK_ALWAYS(task, ...) engineTaskLog(task, -1, __VA_ARGS__)
#define ENG_TASK_HEXDUMP(task, level, title, data, length) engineTaskHexDump(task, level, title, data, length)
#define ENG_SESSION_LOG(session, level, ...) engineSessionLog(session, level, __VA_ARGS__)
#define ENG_SESSION_ALWAYS(session, ...) engineSessionLog(session, -1, __VA_ARGS__)
#define ENG_ASSERT_TEXT(cond, text) VANTRELL_ASSERT_TEXT(cond, text)
#define ENG_FATAL(text) bugCheckFailed(__FILE__, __LINE__, text)
#define ENG_TRACE(name) VANTRELL_TRACE(name)

// Buffers: the usable area, its size, the whole block (for headers placed in front of the data).
uint8_t* bufferData(Buffer& b);
uint8_t* bufferBlock(Buffer& b);
uint32_t bufferSize(const Buffer& b);
void bufferSetSize(Buffer& b, uint32_t size);
void bufferAdvance(Buffer& b, uint32_t n);
void bufferAllocate(Buffer& b, uint32_t length, uint32_t prefix, uint32_t alignMask);
// Empties a buffer after its data went out; the memory is kept for the slot's next use unless large.
void recycleBuffer(Buffer& b);

// Lists.
void listAppend(List& list, ListItem* item);
void listUnlink(ListItem* item);
ListItem* listFirst(List& list);
ListItem* listNext(List& list, ListItem* item);

// Kernel objects.
bool eventIsSet(Event& e);
void eventSet(Event& e);
void semRelease(Semaphore& s);
bool semWait(Semaphore& s);
void timerArmOnce(WaitableTimer& t, uint32_t milliseconds);
void timerCancel(WaitableTimer& t);
// Waits without time-out for the first signalled object (the earlier wins); -1 when the wait fails.
int waitAnyOf(std::initializer_list<Handle*> objects);
bool threadStart(Thread& t, int (*procedure)(void*), void* parameter);
bool threadIsCurrent(Thread& t);
bool threadStarted(Thread& t);
void threadJoin(Thread& t);
bool threadWaitFinished(Thread& t, uint32_t milliseconds);
void threadDetach(Thread& t);
