#include "console/dialogs/progresswaitdlg.h"

#include <algorithm>
#include <cmath>

#include "console/client/serverconnection.h"

CProgressWaitDlg::CProgressWaitDlg(CServerConnection& connection, int count, wxWindow* parent)
    : CWaitDlg(parent),
      m_collected(static_cast<std::size_t>(std::max(count, 0))),
      m_pConnection(&connection),
      m_dStep(count > 0 ? 100.0 / count : 100.0) {}

double CProgressWaitDlg::StepPosition(double pos, double step) {
    double remaining = step - std::fmod(pos, step);
    return pos + std::min(remaining / 30.0, 1.0);
}

void CProgressWaitDlg::DoWork() {
    for (std::size_t i = 0; i < m_collected.size(); ++i) {
        // The position belongs to the user-interface thread.
        CallAfter([this, i] { OnWaitStarted(i); });
        m_collected[i] = m_pConnection->WaitCompleted();
    }
}

void CProgressWaitDlg::OnWaitStarted(std::size_t index) {
    m_dPos = static_cast<double>(index) * m_dStep;
    SetPosition(static_cast<int>(m_dPos) + 1);
}

void CProgressWaitDlg::OnTimerStep() {
    m_dPos = StepPosition(m_dPos, m_dStep);
    SetPosition(static_cast<int>(m_dPos));
}

void CProgressWaitDlg::OnCancelRequest() {
    if (ConfirmCancel()) CancelCommands(*m_pConnection);
}
