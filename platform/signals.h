// Control requests as signals: the control signals are blocked in main before any other thread exists
// (so every thread inherits the mask) and taken on one thread with sigwaitinfo. Fault signals are never
// blocked.
#pragma once

#include <atomic>
#include <initializer_list>
#include <pthread.h>
#include <signal.h>

namespace platform {

// SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1 and SIGUSR2 (the last wakes a signal thread to stop).
void controlSignalSet(sigset_t* set);
// Blocks the control signals in the calling thread; false with errno on failure.
bool blockControlSignals();

// One thread that waits for a set of signals and hands each to a callback, on that thread.
class SignalThread {
public:
    using Callback = void (*)(int signo, void* context);

    SignalThread() = default;
    ~SignalThread() { stop(); }
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The signals must be blocked in every thread (blockControlSignals); false with errno on failure.
    bool start(std::initializer_list<int> signals, Callback callback, void* context);
    // Wakes the thread (SIGUSR2 directed at it) and waits for it to end. The callback must not call stop.
    void stop();
    bool running() const { return m_running; }

private:
    static void* threadProc(void* self);

    sigset_t m_set{};
    Callback m_callback = nullptr;
    void* m_context = nullptr;
    pthread_t m_thread{};
    bool m_running = false;
    std::atomic<bool> m_stopping{false};
};

}  // namespace platform
