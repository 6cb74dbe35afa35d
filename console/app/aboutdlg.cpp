#include "console/app/aboutdlg.h"

#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "console/app/commandids.h"
#include "console/app/desktopopener.h"
#include "console/app/versioninfo.h"
#include "console/core/error.h"
#include "console/language/languagepack.h"

namespace {

constexpr int kIconSize = 48;

}  // namespace

CAboutDlg::CAboutDlg(wxWindow* parent, CDesktopOpener& opener)
    : m_opener(opener), m_link1(kIdcHandCursor), m_link2(kIdcHandCursor)
{
    if (!wxXmlResource::Get()->LoadDialog(this, parent, std::to_string(kIddAboutBox)))
        ThrowMsgErrorFormat(nullptr, "The language pack has no dialog %u.", kIddAboutBox);
    OnInitDialog();
}

void CAboutDlg::OnInitDialog()
{
    try {
        if (auto* copyright = dynamic_cast<wxStaticText*>(FindWindow(IDC_ABOUT_COPYRIGHT)))
            copyright->SetLabel(wxString::FromUTF8(kLegalCopyright));
        if (auto* product = dynamic_cast<wxStaticText*>(FindWindow(IDC_ABOUT_PRODUCT)))
            product->SetLabel(wxString::FromUTF8(std::string(kProductName) + " " + kProductVersion));
        BindLink(m_link1, IDC_ABOUT_LINK1, kIdsAboutLink1);
        BindLink(m_link2, IDC_ABOUT_LINK2, kIdsAboutLink2);
        if (auto* icon = dynamic_cast<wxStaticBitmap*>(FindWindow(IDC_ABOUT_ICON))) {
            wxIcon packIcon = LoadPackIcon(kIdrMainFrame, kIconSize);
            if (packIcon.IsOk())
                icon->SetIcon(packIcon);
        }
        if (GetSizer() != nullptr)
            Fit();
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
}

// A link opens its target (a pack string) when its text is clicked; the tooltip shows the target.
void CAboutDlg::BindLink(CHyperLink& link, int controlId, unsigned targetString)
{
    wxWindow* control = FindWindow(controlId);
    if (control == nullptr)
        return;
    link.SubclassWindow(control, [this](const std::string& target) { OpenLink(target); });
    link.SetURL(targetString);
    control->SetToolTip(wxString::FromUTF8(link.m_strURL));
}

void CAboutDlg::OpenLink(const std::string& target)
{
    if (!target.empty())
        m_opener.Open(target);
}
