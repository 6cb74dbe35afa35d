// The log-on dialog (pack dialog 198): the user name and the password (a masked field) a connection
// logs on with. The caller may preset m_strLogin and reads both members after wxID_OK.
#pragma once

#include <string>

#include <wx/dialog.h>

class wxButton;
class wxCommandEvent;

class CConnectionLoginDlg : public wxDialog {
public:
    enum { IDD = 198, IDC_LOGIN = 1002, IDC_PASSWORD = 1003 };

    explicit CConnectionLoginDlg(wxWindow* parent);
    int ShowModal() override;
    // The members into the controls and OK's state; ShowModal runs it first.
    void OnInitDialog();

    std::string m_strLogin;
    std::string m_strPassword;  // in memory only
    wxButton* m_wndOK = nullptr;

private:
    void OnLoginChange(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);
    void ReadControls();
};
