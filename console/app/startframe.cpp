#include "console/app/startframe.h"

#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "console/app/commandids.h"
#include "console/app/vantrellapp.h"
#include "console/core/error.h"
#include "console/core/log.h"
#include "console/language/languagepack.h"
#include "console/language/packids.h"

CStartFrame::CStartFrame()
{
    std::string title = LoadPackString(kIdrMainFrame);
    if (title.empty())
        ThrowMsgErrorFormat(nullptr, "The language pack has no string %u.", kIdrMainFrame);
    wxMenuBar* menu = wxXmlResource::Get()->LoadMenuBar(std::to_string(kIdrMainFrame));
    if (menu == nullptr)
        ThrowMsgErrorFormat(nullptr, "The language pack has no menu %u.", kIdrMainFrame);
    Create(nullptr, wxID_ANY, wxString::FromUTF8(title), wxDefaultPosition, wxSize(640, 480));
    SetMenuBar(menu);
    wxIcon icon = LoadPackIcon(kIdrMainFrame);
    if (icon.IsOk())
        SetIcon(icon);
    Bind(wxEVT_MENU, &CStartFrame::OnCommand, this);
}

void CStartFrame::OnCommand(wxCommandEvent& event)
{
    int id = event.GetId();
    if (id == PackCommandId(ID_APP_ABOUT)) {
        wxGetApp().OnAppAbout();
    } else if (id == PackCommandId(ID_NODE_PROPERTIES)) {
        wxGetApp().OnAppOptions();
    } else if (id == PackCommandId(ID_APP_EXIT)) {
        Close();
    } else if (id == PackCommandId(ID_SHOW_MAIN_WINDOW)) {
        ShowMainWindow();
    } else {
        event.Skip();
    }
}

void CStartFrame::ShowMainWindow()
{
    CONSOLE_LOG(2, kLogGui, "Showing the main window.");
    if (IsIconized())
        Iconize(false);
    Show(true);
    Raise();
}
