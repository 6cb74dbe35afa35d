// ELF core files of the running process, written from a fault handler: a child forked in the handler
// (a copy-on-write snapshot of the address space) writes a PT_NOTE (NT_PRSTATUS with the faulting
// thread's registers from the signal context, NT_PRFPREG, NT_PRPSINFO, NT_AUXV, NT_FILE, then NT_PRSTATUS
// and NT_PRFPREG of every other thread) and one PT_LOAD per readable mapping, so that
// "gdb <program> <core>" shows the faulting thread's stack and the others'. The other threads give their
// registers on a snapshot signal (SIGRTMIN + 4) and wait in its handler while the snapshot is taken; a
// wait of theirs (poll, sleep) may return EINTR once.
#pragma once

#include "platform/faults.h"

namespace platform {

// Reads at start-up what never changes (auxiliary vector, command line, program name).
void prepareCoreDump();
// Writes the core to path (created with mode 0600, replacing a file of that name). Async-signal-safe:
// no allocation, no stdio, raw system calls only. Returns 0 or an errno value.
int writeCoreDump(const char* path, const FaultContext& fault);

}  // namespace platform
