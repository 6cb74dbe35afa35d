#include "console/dialogs/addconnectiondlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "console/core/error.h"
#include "console/core/log.h"
#include "console/options/optionsdocument.h"

namespace {

constexpr char kHistoryKey[] = "host";

}  // namespace

unsigned ParsePortText(const std::string& text)
{
    std::string digits = TrimText(text);
    if (digits.empty() || digits.size() > 5)
        return 0;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65534 ? value : 0;
}

CAddConnectionDlg::CAddConnectionDlg(wxWindow* parent, COptionsDocument& options) : m_options(options)
{
    if (!wxXmlResource::Get()->LoadDialog(this, parent, std::to_string(IDD)))
        ThrowMsgErrorFormat(nullptr, "The language pack has no dialog %d.", static_cast<int>(IDD));
    m_wndOK = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    m_wndHost.Attach(dynamic_cast<wxComboBox*>(FindWindow(IDC_HOST)));
    if (m_wndOK == nullptr || m_wndHost.Combo() == nullptr || FindWindow(IDC_PORT) == nullptr ||
        FindWindow(IDC_ANONYMOUS) == nullptr)
        ThrowMsgErrorFormat(nullptr, "The language pack's dialog %d lacks a control.", static_cast<int>(IDD));
    m_wndHost.Combo()->Bind(wxEVT_TEXT, &CAddConnectionDlg::OnHostChange, this);
    m_wndHost.Combo()->Bind(wxEVT_COMBOBOX, &CAddConnectionDlg::OnHostChange, this);
    Bind(wxEVT_BUTTON, &CAddConnectionDlg::OnOK, this, wxID_OK);
    Bind(wxEVT_BUTTON, &CAddConnectionDlg::OnCancel, this, wxID_CANCEL);
}

int CAddConnectionDlg::ShowModal()
{
    OnInitDialog();
    return wxDialog::ShowModal();
}

void CAddConnectionDlg::OnInitDialog()
{
    if (!m_strCaption.empty())
        SetTitle(wxString::FromUTF8(m_strCaption));
    m_wndHost.Combo()->ChangeValue(wxString::FromUTF8(m_strHost));
    static_cast<wxTextCtrl*>(FindWindow(IDC_PORT))->ChangeValue(std::to_string(m_nPort));
    static_cast<wxCheckBox*>(FindWindow(IDC_ANONYMOUS))->SetValue(m_bAnonymous);
    try {
        m_wndHost.LoadHistory(HistoryElement(m_options, kHistoryKey));
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(1, kLogError, "%s", error->GetMessage(true).c_str());
    }
    // An empty host shows and takes the newest entry of the history.
    m_strHost = m_wndHost.Combo()->GetValue().utf8_string();
    m_wndOK->Enable(!TrimText(m_strHost).empty());
}

void CAddConnectionDlg::OnHostChange(wxCommandEvent& event)
{
    // A selection's text is the event's string; an edit's the combo's text.
    wxString text = event.GetEventType() == wxEVT_COMBOBOX ? event.GetString() : m_wndHost.Combo()->GetValue();
    m_wndOK->Enable(!TrimText(text.utf8_string()).empty());
    event.Skip();
}

void CAddConnectionDlg::SaveHostHistory()
{
    try {
        m_wndHost.SaveHistory(HistoryElement(m_options, kHistoryKey), kHistoryLimit);
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(1, kLogError, "%s", error->GetMessage(true).c_str());
    }
}

bool CAddConnectionDlg::ReadControls()
{
    auto* port = static_cast<wxTextCtrl*>(FindWindow(IDC_PORT));
    unsigned value = ParsePortText(port->GetValue().utf8_string());
    if (value == 0) {
        CMsgError error("Please enter a port number from 1 to 65534 (the service's iSCSI port; the console "
                        "connects to the port after it).");
        ReportError(error, kErrorIcon);
        port->SetFocus();
        port->SelectAll();
        return false;
    }
    m_strHost = m_wndHost.Combo()->GetValue().utf8_string();
    m_nPort = value;
    m_bAnonymous = static_cast<wxCheckBox*>(FindWindow(IDC_ANONYMOUS))->GetValue();
    return true;
}

void CAddConnectionDlg::OnOK(wxCommandEvent&)
{
    SaveHostHistory();
    // The saved text is trimmed; a host of blanks only is no host.
    if (m_wndHost.Combo()->GetValue().empty()) {
        m_wndOK->Enable(false);
        return;
    }
    if (ReadControls())
        Close(wxID_OK);
}

void CAddConnectionDlg::OnCancel(wxCommandEvent&)
{
    SaveHostHistory();
    Close(wxID_CANCEL);
}

void CAddConnectionDlg::Close(int code)
{
    SetReturnCode(code);
    if (IsModal())
        EndModal(code);
    else
        Hide();
}
