// Driving the console's dialogs in this process: the US English pack loaded once, and a modal dialog
// acted on from inside its own loop (direct control events, no input simulation).
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "console/language/languagepack.h"
#include "service_process.h"

namespace vantrell::test {

inline void LoadUsEnglishPack()
{
    static bool loaded = false;
    if (loaded)
        return;
    std::string error;
    ASSERT_TRUE(LoadLanguagePack(programFolder() + "/lang0409.xrs", &error)) << error;
    loaded = true;
}

inline wxDialog* ModalDialog()
{
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal())
            return dialog;
    }
    return nullptr;
}

// Once the next modal dialog runs, act on it; a dialog that act leaves open is cancelled, so a failed
// test never hangs in its loop. Bounded: gives up after 2000 idle rounds without a modal dialog.
inline void WhenModal(std::function<void(wxDialog&)> act, int rounds = 2000)
{
    wxTheApp->CallAfter([act, rounds] {
        wxDialog* dialog = ModalDialog();
        if (dialog == nullptr) {
            if (rounds > 0)
                WhenModal(act, rounds - 1);
            else
                ADD_FAILURE() << "no modal dialog came up";
            return;
        }
        act(*dialog);
        if (dialog->IsModal()) {
            ADD_FAILURE() << "the dialog stayed open";
            dialog->EndModal(wxID_CANCEL);
        }
    });
}

// A click of a button as the toolkit delivers it.
inline void PressButton(wxWindow& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Typing into a text field: its new text, then the change event.
inline void TypeText(wxWindow& dialog, int id, const std::string& text)
{
    auto* field = dynamic_cast<wxTextEntry*>(dialog.FindWindow(id));
    ASSERT_NE(field, nullptr);
    field->ChangeValue(wxString::FromUTF8(text));
    wxCommandEvent event(wxEVT_TEXT, id);
    event.SetEventObject(dialog.FindWindow(id));
    event.SetString(wxString::FromUTF8(text));
    dialog.FindWindow(id)->GetEventHandler()->ProcessEvent(event);
}

inline bool OkEnabled(wxWindow& dialog) { return dialog.FindWindow(wxID_OK)->IsEnabled(); }

}  // namespace vantrell::test
