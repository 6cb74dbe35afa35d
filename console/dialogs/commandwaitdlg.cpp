#include "console/dialogs/commandwaitdlg.h"

#include <algorithm>

#include "console/client/serverconnection.h"

CCommandWaitDlg::CCommandWaitDlg(CServerConnection& connection, wxWindow* parent)
    : CWaitDlg(parent), m_pConnection(&connection), m_command(connection.LastQueued()) {}

int CCommandWaitDlg::ProgressOf(std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) announced = 100;
    // received * 100 could overflow for a log near 2^64 bytes: compare before scaling.
    if (received >= announced) return 100;
    long double share = static_cast<long double>(received) * 100.0L / static_cast<long double>(announced);
    return std::min(100, static_cast<int>(share));
}

void CCommandWaitDlg::DoWork() { m_collected.push_back(m_pConnection->WaitCompleted()); }

void CCommandWaitDlg::OnTimerStep() {
    if (!m_command) return;
    SetPosition(ProgressOf(m_command->m_nBodyBytes.load(), m_command->m_nLogSize.load()));
}

void CCommandWaitDlg::OnCancelRequest() {
    if (ConfirmCancel()) CancelCommands(*m_pConnection);
}
