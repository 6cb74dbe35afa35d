// The console's main window until the tree and its views arrive: a frame titled with string 128 and
// the pack's menu bar 128, serving the commands that need no tree: About, the options sheet, Exit and
// the show-main-window command of a later start.
#pragma once

#include <wx/frame.h>

class CStartFrame : public wxFrame {
public:
    // Throws CError when the pack has no title or menu bar 128.
    CStartFrame();

    // Restores the window from minimised or hidden, shows it and brings it to the front.
    void ShowMainWindow();

private:
    void OnCommand(wxCommandEvent& event);
};
