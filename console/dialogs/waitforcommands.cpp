#include "console/dialogs/waitforcommands.h"

#include "console/dialogs/commandwaitdlg.h"
#include "console/dialogs/progresswaitdlg.h"

std::vector<CCountedRef<CControlCommand>> RunWaitForCommands(wxWindow* parent, CServerConnection& connection,
                                                             int count, bool followLast, bool* cancelled) {
    if (cancelled != nullptr) *cancelled = false;
    if (count <= 0) return {};
    if (followLast) {
        CCommandWaitDlg dialog(connection, parent);
        dialog.ShowModal();
        if (cancelled != nullptr) *cancelled = dialog.IsCancelled();
        return dialog.m_collected;
    }
    CProgressWaitDlg dialog(connection, count, parent);
    dialog.ShowModal();
    if (cancelled != nullptr) *cancelled = dialog.IsCancelled();
    return dialog.m_collected;
}
