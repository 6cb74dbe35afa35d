// Crash dumps: a fault writes "Vantrell.YYYYMMDD.hhmmss.mdmp" (UTC) in the program folder, an ELF core
// with mode 0600 (it holds every secret in memory), and its lines on the debug channel. Faults on several
// threads write their dumps one after the other under the process-wide dump lock. A breakpoint (SIGTRAP)
// is not caught and writes nothing.
#pragma once

#include "platform/faults.h"

// Filter dispositions.
constexpr int kExceptionContinueSearch = 0;
constexpr int kExceptionExecuteHandler = 1;

// Prepares the dump path and installs the process-wide fault handlers (the top-level filter: a fault no
// frame takes writes the dump and ends the process with exit code 1). First thing in main.
void installCrashHandlers();
// Writes the dump with its lines. Async-signal-safe; called on the faulting thread.
void writeCrashDump(const platform::FaultContext& fault);
// The filter of every fault handler: a breakpoint continues the search and writes nothing; anything
// else writes the dump and returns the disposition given.
int crashFilter(const platform::FaultContext& fault, int disposition);
// A worker thread's fault handler: runs body; false after a fault (dump written, the body abandoned),
// when the thread writes its own line and ends; the process goes on.
bool runWorkerGuarded(void (*body)(void*), void* parameter);
// The main thread's handler around ServiceApplication::run: after a fault and its dump, the always-line
// "Terminating the application because of exception." (error channel) and exit code 1.
int runMainThreadGuarded(int (*body)(void*), void* parameter);
// The dump file name for a UTC time, into buffer (at least 32 bytes); async-signal-safe.
void crashDumpFileName(long long unixSeconds, char* buffer);
