#include "console/dialogs/hyperlink.h"

#include <algorithm>

#include <wx/settings.h>
#include <wx/window.h>

#include "console/core/error.h"
#include "console/language/languagepack.h"

CHyperLink::~CHyperLink() { Unbind(); }

void CHyperLink::SubclassWindow(wxWindow* control, Opener open)
{
    Unbind();
    m_pWnd = control;
    m_open = std::move(open);
    try {
        m_hCursor = LoadPackCursor(m_nCursorId);
        m_font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
        m_font.SetUnderlined(true);
        m_pWnd->SetFont(m_font);
        m_strURL = m_pWnd->GetLabel().utf8_string();
        if (m_hCursor.IsOk())
            m_pWnd->SetCursor(m_hCursor);
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
    m_pWnd->Bind(wxEVT_LEFT_DOWN, &CHyperLink::OnLeftDown, this);
    m_pWnd->Bind(wxEVT_MOTION, &CHyperLink::OnMouseMove, this);
    m_pWnd->Bind(wxEVT_DESTROY, &CHyperLink::OnDestroy, this);
}

void CHyperLink::Unbind()
{
    if (m_pWnd == nullptr)
        return;
    m_pWnd->Unbind(wxEVT_LEFT_DOWN, &CHyperLink::OnLeftDown, this);
    m_pWnd->Unbind(wxEVT_MOTION, &CHyperLink::OnMouseMove, this);
    m_pWnd->Unbind(wxEVT_DESTROY, &CHyperLink::OnDestroy, this);
    m_pWnd = nullptr;
}

bool CHyperLink::SetURL(unsigned stringId)
{
    try {
        std::string text = LoadPackString(stringId);
        if (!text.empty())
            m_strURL = text;
        return true;
    } catch (CError* e) {
        CErrorPtr error(e);
        return false;
    }
}

wxRect CHyperLink::GetTextRect() const
{
    if (m_pWnd == nullptr)
        return wxRect();
    wxSize client = m_pWnd->GetClientSize();
    wxCoord width = 0, height = 0;
    m_pWnd->GetTextExtent(m_pWnd->GetLabel(), &width, &height, nullptr, nullptr, m_font.IsOk() ? &m_font : nullptr);
    width = std::min(width, client.x);
    height = std::min(height, client.y);
    // The text lies where the control's alignment puts it, vertically centred.
    int x = 0;
    if (m_pWnd->HasFlag(wxALIGN_RIGHT))
        x = client.x - width;
    else if (m_pWnd->HasFlag(wxALIGN_CENTRE_HORIZONTAL))
        x = (client.x - width) / 2;
    return wxRect(x, (client.y - height) / 2, width, height);
}

void CHyperLink::OnLeftDown(wxMouseEvent& event)
{
    event.Skip();
    if (m_strURL.empty() || !m_open || !GetTextRect().Contains(event.GetPosition()))
        return;
    try {
        m_open(m_strURL);
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
}

void CHyperLink::OnMouseMove(wxMouseEvent& event)
{
    // The hand only over the text itself.
    if (m_hCursor.IsOk())
        m_pWnd->SetCursor(GetTextRect().Contains(event.GetPosition()) ? m_hCursor : wxNullCursor);
    event.Skip();
}

void CHyperLink::OnDestroy(wxWindowDestroyEvent& event)
{
    event.Skip();
    if (event.GetEventObject() != m_pWnd)
        return;
    m_pWnd = nullptr;
    m_hCursor = wxNullCursor;
}
