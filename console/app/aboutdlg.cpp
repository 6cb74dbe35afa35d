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

// A link is a text that opens its target (a pack string) when clicked, under the pack's hand cursor.
void SetLink(CAboutDlg& dialog, int id, unsigned targetString)
{
    wxWindow* link = dialog.FindWindow(id);
    if (link == nullptr)
        return;
    std::string target = LoadPackString(targetString);
    wxCursor hand = LoadPackCursor(kIdcHandCursor);
    if (hand.IsOk())
        link->SetCursor(hand);
    link->SetToolTip(wxString::FromUTF8(target));
    link->Bind(wxEVT_LEFT_UP, [&dialog, target](wxMouseEvent&) { dialog.OpenLink(target); });
}

}  // namespace

CAboutDlg::CAboutDlg(wxWindow* parent, CDesktopOpener& opener) : m_opener(opener)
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
        SetLink(*this, IDC_ABOUT_LINK1, kIdsAboutLink1);
        SetLink(*this, IDC_ABOUT_LINK2, kIdsAboutLink2);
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

void CAboutDlg::OpenLink(const std::string& target)
{
    if (!target.empty())
        m_opener.Open(target);
}
