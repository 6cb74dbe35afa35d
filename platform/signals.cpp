/*
 * Keeps the control signals out of normal delivery and takes them on one waiting thread. start
 * fills the wait set and creates the thread, threadProc loops in sigwaitinfo and calls the
 * callback, and stop raises a flag, sends SIGUSR2 and joins.
 */
#include "platform/signals.h"

#include <cerrno>

namespace platform {

void controlSignalSet(sigset_t* set)
{
    sigemptyset(set);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(set, s);
}

bool blockControlSignals()
{
    sigset_t set;
    controlSignalSet(&set);
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        // The pthread calls return the error number instead of setting errno, so it is copied
        // there.
        errno = rc;
        return false;
    }
    return true;
}

bool SignalThread::start(std::initializer_list<int> signals, Callback callback, void* context)
{
    if (m_running) {
        errno = EBUSY;
        return false;
    }
    sigemptyset(&m_set);
    for (int s : signals)
        sigaddset(&m_set, s);
    // Added whatever the caller listed, because stop could not wake the wait without it.
    sigaddset(&m_set, SIGUSR2);
    m_callback = callback;
    m_context = context;
    m_stopping.store(false);
    int rc = pthread_create(&m_thread, nullptr, threadProc, this);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    m_running = true;
    return true;
}

void SignalThread::stop()
{
    if (!m_running)
        return;
    // The flag must be set before the signal, or the woken thread could miss it, wait again and
    // leave the join hanging.
    m_stopping.store(true);
    pthread_kill(m_thread, SIGUSR2);
    pthread_join(m_thread, nullptr);
    m_running = false;
}

void* SignalThread::threadProc(void* arg)
{
    auto* self = static_cast<SignalThread*>(arg);
    for (;;) {
        siginfo_t info;
        int signo = sigwaitinfo(&self->m_set, &info);
        if (signo < 0)
            continue;  // EINTR
        if (self->m_stopping.load())
            break;
        if (signo == SIGUSR2)
            continue;  // only a stop request ends the thread
        self->m_callback(signo, self->m_context);
    }
    return nullptr;
}

}  // namespace platform
