// A page of the options sheet: a panel loaded from the language pack that applies its settings when
// the sheet's OK or Apply is pressed, and tells the sheet when it has unapplied changes.
#pragma once

#include <functional>

#include <wx/panel.h>

class CAppOptionsPage : public wxPanel {
public:
    // Called by the sheet: false keeps the sheet open (the page has shown why).
    virtual bool OnApply() = 0;

    bool IsModified() const { return m_modified; }
    void SetModified(bool modified);
    // Marks the page modified: bound to every control of the pages that edits a setting.
    void OnSettingChanged(wxCommandEvent&) { SetModified(true); }
    // The sheet learns of changes through this (it enables Apply).
    void SetModifiedListener(std::function<void()> listener) { m_listener = std::move(listener); }

protected:
    // The page's control with this id and type, or nullptr when the pack's panel lacks it.
    template <class T>
    T* Control(int id) const
    {
        return dynamic_cast<T*>(FindWindow(id));
    }

private:
    bool m_modified = false;
    std::function<void()> m_listener;
};
