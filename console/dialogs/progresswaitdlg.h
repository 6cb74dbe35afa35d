// CProgressWaitDlg: the wait dialog for a given number of commands (connect: 3, remove a device: 1);
// the bar creeps towards the end of the current command's share and jumps when the next wait starts.
#pragma once

#include <vector>

#include "console/client/controlcommand.h"
#include "console/core/countedref.h"
#include "console/dialogs/waitdlg.h"

class CProgressWaitDlg : public CWaitDlg {
public:
    CProgressWaitDlg(CServerConnection& connection, int count, wxWindow* parent);

    // After the modal loop: the completed commands in completion order (empty entries for failed waits).
    std::vector<CCountedRef<CControlCommand>> m_collected;

    // One timer step of the position pos for commands of share step each.
    static double StepPosition(double pos, double step);

protected:
    void OnCancelRequest() override;
    void DoWork() override;
    void OnTimerStep() override;

private:
    void OnWaitStarted(std::size_t index);

    CServerConnection* m_pConnection;
    const double m_dStep;
    double m_dPos = 0;  // user-interface thread only
};
