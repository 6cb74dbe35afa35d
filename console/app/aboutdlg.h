// The About box (pack dialog 100): product name and version (1025), copyright (1026), two links
// whose targets are strings 333 and 334 (1027, 1028) and the program's icon (1030).
#pragma once

#include <string>

#include <wx/dialog.h>

#include "console/dialogs/hyperlink.h"

class CDesktopOpener;

class CAboutDlg : public wxDialog {
public:
    // Throws CError when the pack has no dialog 100.
    CAboutDlg(wxWindow* parent, CDesktopOpener& opener);
    // Opens a link's target with the desktop's handler.
    void OpenLink(const std::string& target);

private:
    void OnInitDialog();
    void BindLink(CHyperLink& link, int controlId, unsigned targetString);

    CDesktopOpener& m_opener;
    CHyperLink m_link1;  // control 1027, target string 333
    CHyperLink m_link2;  // control 1028, target string 334
};
