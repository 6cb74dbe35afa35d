// Fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL), caught with sigaction(SA_SIGINFO | SA_ONSTACK) on a
// per-thread alternate stack. The fault writer (the crash dump) runs first, on the faulting thread; then
// a thread inside a fault frame returns to that frame (siglongjmp) and the frame reports the fault; a
// fault outside any frame ends the process with exit code 1. SIGTRAP is left alone: a breakpoint is
// passed on and writes nothing. A C++ exception that escapes a frame or a Thread body takes the same path.
#pragma once

#include <signal.h>
#include <ucontext.h>

namespace platform {

struct FaultContext {
    int signo;                   // the fault signal; SIGABRT for an escaped exception
    const siginfo_t* info;       // null for an escaped exception
    const ucontext_t* context;   // the faulting thread's registers (or where the exception was caught)
};

// Called on the faulting thread in signal context: must be async-signal-safe (no allocation, no stdio).
using FaultWriter = void (*)(const FaultContext& fault);

// Installs the handlers for the process with the writer, gives the calling thread an alternate stack and
// makes every platform::Thread body run with its own alternate stack and under the no-frame rule. Call
// once in main before other threads start.
bool installFaultHandlers(FaultWriter writer);
// Gives the calling thread an alternate signal stack if it has none (threads not started by Thread).
bool ensureAlternateStack();
// Runs body(parameter) under a fault frame of the calling thread. Returns true when it returned normally
// and false after a fault (the writer has run; the body's remaining work and destructors are skipped).
bool runWithFaultFrame(void (*body)(void*), void* parameter);
// The no-frame path: writer, then _exit(1). For a fault a caller wants to treat as unhandled.
[[noreturn]] void unhandledFault(const FaultContext& fault);

}  // namespace platform
