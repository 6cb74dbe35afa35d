#include "console/app/psappoptions.h"

#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include "console/app/commandids.h"
#include "console/app/ppapplanguage.h"
#include "console/app/ppapplogging.h"
#include "console/language/languagepack.h"

namespace {

// A page's tab shows its panel's title in the pack.
wxString PanelTitle(unsigned id)
{
    const wxXmlNode* panel = wxXmlResource::Get()->GetResourceNode(std::to_string(id));
    for (const wxXmlNode* child = panel != nullptr ? panel->GetChildren() : nullptr; child != nullptr;
         child = child->GetNext())
        if (child->GetType() == wxXML_ELEMENT_NODE && child->GetName() == "title")
            return child->GetNodeContent();
    return wxString();
}

}  // namespace

CPSAppOptions::CPSAppOptions(wxWindow* parent, CAppLanguage& language, COptionsDocument& options,
                             CDesktopOpener& opener, const std::string& logFileInUse)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(LoadPackString(kIdsOptionsCaption)))
{
    m_book = new wxNotebook(this, wxID_ANY);
    m_languagePage = new CPPAppLanguage(m_book, language);
    m_loggingPage = new CPPAppLogging(m_book, options, opener, logFileInUse);
    m_book->AddPage(m_languagePage, PanelTitle(kIddLanguagePage), true);
    m_book->AddPage(m_loggingPage, PanelTitle(kIddLoggingPage), false);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_OK), 0, wxLEFT, 6);
    buttons->Add(new wxButton(this, wxID_CANCEL), 0, wxLEFT, 6);
    m_applyButton = new wxButton(this, wxID_APPLY);
    buttons->Add(m_applyButton, 0, wxLEFT, 6);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(m_book, 1, wxEXPAND | wxALL, 6);
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    SetSizerAndFit(top);

    Bind(wxEVT_BUTTON, &CPSAppOptions::OnOk, this, wxID_OK);
    Bind(wxEVT_BUTTON, &CPSAppOptions::OnApplyNow, this, wxID_APPLY);
    m_book->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
        event.Skip();
        OnPageChanged();
    });
    m_languagePage->SetModifiedListener([this] { UpdateApplyButton(); });
    m_loggingPage->SetModifiedListener([this] { UpdateApplyButton(); });

    m_languagePage->OnInitDialog();
    m_loggingPage->OnInitDialog();
    UpdateApplyButton();
    CentreOnParent();
}

void CPSAppOptions::OnPageChanged()
{
    if (m_book->GetCurrentPage() == m_loggingPage)
        m_loggingShown = true;
}

void CPSAppOptions::UpdateApplyButton()
{
    if (m_applyButton != nullptr)
        m_applyButton->Enable(m_languagePage->IsModified() || m_loggingPage->IsModified());
}

bool CPSAppOptions::Apply()
{
    if (!m_languagePage->OnApply())
        return false;
    if (m_loggingShown && !m_loggingPage->OnApply()) {
        m_book->SetSelection(1);
        return false;
    }
    UpdateApplyButton();
    return true;
}

void CPSAppOptions::OnOk(wxCommandEvent&)
{
    if (Apply())
        EndModal(wxID_OK);
}

void CPSAppOptions::OnApplyNow(wxCommandEvent&) { Apply(); }
