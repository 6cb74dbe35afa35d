// The connection dialog (pack dialog 133): a service's host with its history "host", its iSCSI port
// (the control connection uses port + 1) and whether it logs on anonymously. The caller sets the
// members, runs it modal and reads them after wxID_OK.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "console/dialogs/comboboxhistory.h"

class wxButton;
class wxCommandEvent;
class COptionsDocument;

class CAddConnectionDlg : public wxDialog {
public:
    enum { IDD = 133, IDC_HOST = 1000, IDC_PORT = 1001, IDC_ANONYMOUS = 1057 };

    CAddConnectionDlg(wxWindow* parent, COptionsDocument& options);
    int ShowModal() override;
    // Caption, history and the members into the controls; ShowModal runs it first.
    void OnInitDialog();

    std::string m_strCaption;
    std::string m_strHost;
    unsigned m_nPort = 3260;
    bool m_bAnonymous = false;

    wxButton* m_wndOK = nullptr;
    CComboBoxHistory m_wndHost;

private:
    void OnHostChange(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    // Remembers the host typed; a failure to write into the options is only logged.
    void SaveHostHistory();
    // The controls into the members; false (with a message) when the port is not 1 to 65534.
    bool ReadControls();
    void Close(int code);

    COptionsDocument& m_options;
};

// A port text as the dialog takes it: decimal digits, 1 to 65534; 0 when it is none.
unsigned ParsePortText(const std::string& text);
