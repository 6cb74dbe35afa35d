// CWaitDlg: the modal wait dialog (146 of the language pack): a worker thread waits for queued
// commands while this, the user-interface thread, goes on serving the sockets that complete them; a
// progress bar moves every 100 ms; Cancel, Escape and the close box ask before they stop the work.
//
// Threads: the worker runs DoWork only and talks to the dialog through CallAfter; the bar, the
// timer and the progress position belong to the user-interface thread. The dialog ends only after
// the worker has ended.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <wx/dialog.h>
#include <wx/timer.h>

class wxGauge;
class CServerConnection;

class CWaitDlg : public wxDialog {
public:
    explicit CWaitDlg(wxWindow* parent);
    ~CWaitDlg() override;

    bool IsDone() const { return m_bDone.load(); }
    // The user confirmed a cancel, and the connection's queued commands were failed.
    bool IsCancelled() const { return m_bCancelled; }
    int GetPosition() const;

protected:
    // The user asked to cancel while the work runs (user-interface thread).
    virtual void OnCancelRequest() = 0;
    // The work (worker thread): talk to the dialog through CallAfter only.
    virtual void DoWork() = 0;
    // Progress, every 100 ms (user-interface thread).
    virtual void OnTimerStep() = 0;
    // Starts the worker thread running body; throws std::system_error when it cannot.
    virtual std::thread StartWorker(std::function<void()> body);

    void SetPosition(int position);
    // The cancel question of string 349; true for Yes while the work is still running.
    bool ConfirmCancel();
    // A confirmed cancel: every command queued on connection fails, so the awaited ones complete.
    void CancelCommands(CServerConnection& connection);

private:
    void OnInitDialog(wxInitDialogEvent& event);
    void OnCancel();
    void OnWorkDone();
    void Finish();

    std::thread m_hThread;
    std::atomic<bool> m_bDone{false};
    bool m_bStarted = false;
    bool m_bAsking = false;  // the cancel question is open
    bool m_bEnding = false;
    bool m_bCancelled = false;
    wxGauge* m_pProgress = nullptr;
    wxTimer m_timer;
};
