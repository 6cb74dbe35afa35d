/*
 * Turns fault signals and escaped C++ exceptions into one sequence: the stored writer runs first,
 * then control goes back to the innermost fault frame of the thread or the process ends.
 * installFaultHandlers stores the writer, registers faultHandler and hooks Thread bodies through
 * threadBody. The frame chain and the alternate stack are thread-local; the writer is shared by
 * the whole process.
 */
#include "platform/faults.h"

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kobj.h"

namespace platform {

namespace {

std::atomic<FaultWriter> g_writer{nullptr};

struct FaultFrame {
    sigjmp_buf jump;
    FaultFrame* previous;
};
thread_local FaultFrame* t_frame = nullptr;

constexpr size_t kAlternateStackSize = 64 * 1024;

struct AlternateStack {
    void* memory = nullptr;
    ~AlternateStack()
    {
        if (!memory)
            return;
        // The kernel must forget the stack before its memory is unmapped, or a signal arriving in
        // between would run on unmapped pages.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAlternateStackSize);
    }
};
thread_local AlternateStack t_alternateStack;

void writeFault(const FaultContext& fault)
{
    if (FaultWriter writer = g_writer.load())
        writer(fault);
}

void faultHandler(int signo, siginfo_t* info, void* context)
{
    FaultContext fault{signo, info, static_cast<const ucontext_t*>(context)};
    writeFault(fault);
    if (FaultFrame* frame = t_frame)
        siglongjmp(frame->jump, 1);
    syscall(SYS_exit_group, 1);
    _exit(1);
}

// The escaped exception's "fault": the registers where it was caught.
void exceptionFault(bool inFrame)
{
    static thread_local ucontext_t context;
    getcontext(&context);
    FaultContext fault{SIGABRT, nullptr, &context};
    if (inFrame)
        writeFault(fault);
    else
        unhandledFault(fault);
}

int threadBody(Thread::Procedure procedure, void* parameter)
{
    ensureAlternateStack();
    try {
        return procedure(parameter);
    } catch (...) {
        exceptionFault(false);
    }
    return 1;
}

}  // namespace

void unhandledFault(const FaultContext& fault)
{
    writeFault(fault);
    // Ends all threads without atexit handlers or static destructors; the _exit after it keeps the
    // [[noreturn]] promise, since syscall is an ordinary function that may return.
    syscall(SYS_exit_group, 1);
    _exit(1);
}

bool ensureAlternateStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp)
        return true;
    void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAlternateStackSize);
        return false;
    }
    // Only a stack mapped here is recorded, so the destructor never unmaps one that other code
    // installed.
    t_alternateStack.memory = memory;
    return true;
}

bool installFaultHandlers(FaultWriter writer)
{
    g_writer.store(writer);
    if (!ensureAlternateStack())
        return false;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = faultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        if (sigaction(s, &action, nullptr) != 0)
            return false;
    Thread::setBodyWrapper(threadBody);
    return true;
}

bool runWithFaultFrame(void (*body)(void*), void* parameter)
{
    ensureAlternateStack();
    FaultFrame frame;
    frame.previous = t_frame;
    // The 1 saves the signal mask as well: a fault signal is blocked while its handler runs, and
    // if siglongjmp did not restore the mask, a second fault of that kind would kill the process.
    if (sigsetjmp(frame.jump, 1) != 0) {
        t_frame = frame.previous;
        return false;
    }
    // Set only after sigsetjmp has filled the jump buffer; until then a fault goes to the outer
    // frame, if there is one.
    t_frame = &frame;
    try {
        body(parameter);
    } catch (...) {
        exceptionFault(true);
        t_frame = frame.previous;
        return false;
    }
    t_frame = frame.previous;
    return true;
}

}  // namespace platform
