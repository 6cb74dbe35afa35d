#include "console/app/messagebox.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "console/core/error.h"

const char kMessageBoxCaption[] = "VantrellGUI";

int ShowErrorMessageBox(const CError& error, long flags)
{
    wxWindow* parent = wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
    if (parent != nullptr && !parent->IsShown())
        parent = nullptr;
    long style = wxOK | ((flags & kErrorIcon) != 0 ? wxICON_ERROR : wxICON_INFORMATION);
    return wxMessageBox(wxString::FromUTF8(error.GetMessage(true)), wxString::FromUTF8(kMessageBoxCaption),
                        style, parent);
}
