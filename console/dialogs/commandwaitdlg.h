// CCommandWaitDlg: the wait dialog that follows one command, the log's getlog; the bar shows how much
// of the announced log has arrived.
#pragma once

#include <vector>

#include "console/client/controlcommand.h"
#include "console/core/countedref.h"
#include "console/dialogs/waitdlg.h"

class CCommandWaitDlg : public CWaitDlg {
public:
    // The command followed is the last one queued on connection now.
    CCommandWaitDlg(CServerConnection& connection, wxWindow* parent);

    // After the modal loop: the completed command taken (an empty entry when the wait failed).
    std::vector<CCountedRef<CControlCommand>> m_collected;

    // The bar's position for received of announced bytes (0 announced divides by 100).
    static int ProgressOf(std::uint64_t received, std::uint64_t announced);

protected:
    void OnCancelRequest() override;
    void DoWork() override;
    void OnTimerStep() override;

private:
    CServerConnection* m_pConnection;
    CCountedRef<CControlCommand> m_command;
};
