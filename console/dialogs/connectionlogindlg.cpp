#include "console/dialogs/connectionlogindlg.h"

#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "console/core/error.h"
#include "console/dialogs/comboboxhistory.h"

CConnectionLoginDlg::CConnectionLoginDlg(wxWindow* parent)
{
    if (!wxXmlResource::Get()->LoadDialog(this, parent, std::to_string(IDD)))
        ThrowMsgErrorFormat(nullptr, "The language pack has no dialog %d.", static_cast<int>(IDD));
    m_wndOK = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    auto* password = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_PASSWORD));
    if (m_wndOK == nullptr || dynamic_cast<wxTextCtrl*>(FindWindow(IDC_LOGIN)) == nullptr || password == nullptr)
        ThrowMsgErrorFormat(nullptr, "The language pack's dialog %d lacks a control.", static_cast<int>(IDD));
    // The password field is masked whatever the pack's template says.
    if (!password->HasFlag(wxTE_PASSWORD))
        ThrowMsgErrorFormat(nullptr, "The language pack's dialog %d shows the password.", static_cast<int>(IDD));
    FindWindow(IDC_LOGIN)->Bind(wxEVT_TEXT, &CConnectionLoginDlg::OnLoginChange, this);
    Bind(wxEVT_BUTTON, &CConnectionLoginDlg::OnOK, this, wxID_OK);
}

int CConnectionLoginDlg::ShowModal()
{
    OnInitDialog();
    return wxDialog::ShowModal();
}

void CConnectionLoginDlg::OnInitDialog()
{
    static_cast<wxTextCtrl*>(FindWindow(IDC_LOGIN))->ChangeValue(wxString::FromUTF8(m_strLogin));
    static_cast<wxTextCtrl*>(FindWindow(IDC_PASSWORD))->ChangeValue(wxString::FromUTF8(m_strPassword));
    ReadControls();
    m_wndOK->Enable(!TrimText(m_strLogin).empty());
}

void CConnectionLoginDlg::ReadControls()
{
    m_strLogin = static_cast<wxTextCtrl*>(FindWindow(IDC_LOGIN))->GetValue().utf8_string();
    m_strPassword = static_cast<wxTextCtrl*>(FindWindow(IDC_PASSWORD))->GetValue().utf8_string();
}

void CConnectionLoginDlg::OnLoginChange(wxCommandEvent& event)
{
    ReadControls();
    m_wndOK->Enable(!TrimText(m_strLogin).empty());
    event.Skip();
}

void CConnectionLoginDlg::OnOK(wxCommandEvent&)
{
    ReadControls();
    m_strLogin = TrimText(m_strLogin);
    if (m_strLogin.empty())
        m_strPassword.clear();
    SetReturnCode(wxID_OK);
    if (IsModal())
        EndModal(wxID_OK);
    else
        Hide();
}
