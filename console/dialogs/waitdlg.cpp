#include "console/dialogs/waitdlg.h"

#include <system_error>

#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include "console/client/serverconnection.h"
#include "console/core/error.h"
#include "console/core/log.h"
#include "console/language/languagepack.h"
#include "console/model/modelframe.h"

namespace {
constexpr int kTimerId = 0;
constexpr int kTimerPeriodMs = 100;
}  // namespace

CWaitDlg::CWaitDlg(wxWindow* parent) : m_timer(this, kTimerId) {
    if (!wxXmlResource::Get()->LoadDialog(this, parent, "146")) {
        // Without the pack's template the wait still runs, in a plain dialog with a bar.
        Create(parent, wxID_ANY, "Please Wait");
        m_pProgress = new wxGauge(this, 1024, 100, wxPoint(12, 12), wxSize(300, -1));
    } else {
        m_pProgress = XRCCTRL(*this, "1024", wxGauge);
    }
    Bind(wxEVT_INIT_DIALOG, &CWaitDlg::OnInitDialog, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTimerStep(); }, kTimerId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
    // Enter does not close a wait dialog.
    Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (event.CanVeto()) event.Veto();
        OnCancel();
    });
    SetEscapeId(wxID_CANCEL);
}

CWaitDlg::~CWaitDlg() {
    m_timer.Stop();
    // Only a dialog that never ran its modal loop can get here with the worker still running; the
    // caller's commands complete (or fail) on their own.
    if (m_hThread.joinable()) m_hThread.join();
}

std::thread CWaitDlg::StartWorker(std::function<void()> body) { return std::thread(std::move(body)); }

void CWaitDlg::OnInitDialog(wxInitDialogEvent& event) {
    event.Skip();
    if (m_pProgress != nullptr) {
        m_pProgress->SetRange(100);
        m_pProgress->SetValue(0);
    }
    try {
        m_hThread = StartWorker([this] {
            DoWork();
            m_bDone.store(true);
            CallAfter(&CWaitDlg::OnWorkDone);
        });
        m_bStarted = true;
        m_timer.Start(kTimerPeriodMs);
    } catch (const std::system_error& e) {
        CONSOLE_LOG(0, kLogError, "The wait dialog's thread cannot start: %s", e.what());
        CSysError error(static_cast<std::uint32_t>(e.code().value()));
        ReportError(error, kErrorIcon);
        // Nothing will ever set the done flag: end the dialog instead of asking the question.
        CallAfter(&CWaitDlg::Finish);
    }
}

void CWaitDlg::OnWorkDone() {
    m_timer.Stop();
    // With the question open, the answer is checked against the done flag when it returns.
    if (m_bAsking) return;
    OnCancel();
}

void CWaitDlg::OnCancel() {
    if (m_bAsking || m_bEnding) return;
    if (m_bDone.load() || !m_bStarted) {
        Finish();
        return;
    }
    m_bAsking = true;
    OnCancelRequest();
    m_bAsking = false;
    // The work may have ended while the question was open.
    if (m_bDone.load()) Finish();
}

void CWaitDlg::Finish() {
    if (m_bEnding) return;
    m_bEnding = true;
    m_timer.Stop();
    // The worker has set the done flag and ends at once.
    if (m_hThread.joinable()) m_hThread.join();
    if (IsModal()) EndModal(wxID_CANCEL);
    else Hide();
}

bool CWaitDlg::ConfirmCancel() {
    std::string text = LoadPackString(349);
    long flags = kMsgYesNo | kMsgIconQuestion;
    bool yes;
    if (CModelFrame* frame = ModelFrame()) {
        yes = frame->AskQuestion(text, flags) == kMsgResultYes;
    } else {
        yes = wxMessageBox(wxString::FromUTF8(text), wxTheApp->GetAppDisplayName(), wxYES_NO | wxICON_QUESTION,
                           this) == wxYES;
    }
    // A Yes given after the work finished cancels nothing.
    return yes && !m_bDone.load();
}

void CWaitDlg::CancelCommands(CServerConnection& connection) {
    m_bCancelled = true;
    CONSOLE_LOG(1, kLogGui, "Wait cancelled: the queued commands of '%s' fail.", connection.GetName().c_str());
    connection.FailAll();
}

void CWaitDlg::SetPosition(int position) {
    if (m_pProgress != nullptr) m_pProgress->SetValue(position);
}

int CWaitDlg::GetPosition() const { return m_pProgress != nullptr ? m_pProgress->GetValue() : 0; }
