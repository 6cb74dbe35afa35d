// A static text that opens its target when clicked: the text is shown underlined in the link font,
// the pack's cursor shows over it, and a click on the text itself (not on the rest of a wider
// control) hands the target to the opener.
#pragma once

#include <functional>
#include <string>

#include <wx/cursor.h>
#include <wx/font.h>
#include <wx/gdicmn.h>

class wxWindow;
class wxMouseEvent;
class wxWindowDestroyEvent;

class CHyperLink {
public:
    using Opener = std::function<void(const std::string& target)>;

    explicit CHyperLink(unsigned cursorId) : m_nCursorId(cursorId) {}
    CHyperLink(const CHyperLink&) = delete;
    CHyperLink& operator=(const CHyperLink&) = delete;
    ~CHyperLink();

    // Takes over control: the cursor from the language pack, the link font, the control's text as the
    // target; open receives the target of a click. An error on the way is reported and the link still
    // works.
    void SubclassWindow(wxWindow* control, Opener open);
    // The target becomes the pack's string id when the pack has it; false when that failed.
    bool SetURL(unsigned stringId);
    // Where the control shows its text, in its client coordinates.
    wxRect GetTextRect() const;
    wxWindow* Window() const { return m_pWnd; }

    std::string m_strURL;
    unsigned m_nCursorId;
    wxCursor m_hCursor;
    wxFont m_font;

private:
    void OnLeftDown(wxMouseEvent& event);
    void OnMouseMove(wxMouseEvent& event);
    void OnDestroy(wxWindowDestroyEvent& event);
    void Unbind();

    wxWindow* m_pWnd = nullptr;
    Opener m_open;
};
