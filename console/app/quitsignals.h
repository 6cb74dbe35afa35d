// A request to end the process (SIGTERM, SIGINT, SIGHUP) handed to the user-interface thread: the
// signals are blocked in main before the toolkit starts any thread and taken from a signalfd that the
// event loop watches, so the program ends through its normal exit path (options saved, log closed).
#pragma once

#include <functional>
#include <memory>
#include <signal.h>

#include <wx/defs.h>
#include <wx/evtloopsrc.h>

// Blocks the quit signals in the calling thread (main, before any other thread exists).
bool BlockQuitSignals();

class CQuitSignals {
public:
    CQuitSignals() = default;
    ~CQuitSignals() { Stop(); }
    CQuitSignals(const CQuitSignals&) = delete;
    CQuitSignals& operator=(const CQuitSignals&) = delete;

    // onQuit runs on the user-interface thread for each request. False when the watch cannot be made.
    bool Start(std::function<void(int signo)> onQuit);
    void Stop();
    void OnReadable();

private:
    int m_fd = -1;
    wxEventLoopSource* m_source = nullptr;
    std::unique_ptr<wxEventLoopSourceHandler> m_handler;
    std::function<void(int)> m_onQuit;
};
