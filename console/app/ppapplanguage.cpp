#include "console/app/ppapplanguage.h"

#include <wx/choice.h>
#include <wx/utils.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "console/app/commandids.h"
#include "console/core/error.h"
#include "console/core/log.h"
#include "console/language/applanguage.h"

CPPAppLanguage::CPPAppLanguage(wxWindow* parent, CAppLanguage& language) : m_language(language)
{
    if (!wxXmlResource::Get()->LoadPanel(this, parent, std::to_string(kIddLanguagePage)))
        ThrowMsgErrorFormat(nullptr, "The language pack has no panel %u.", kIddLanguagePage);
    Bind(wxEVT_CHOICE, &CAppOptionsPage::OnSettingChanged, this, IDC_LANGUAGE_LIST);
    Bind(wxEVT_COMBOBOX, &CAppOptionsPage::OnSettingChanged, this, IDC_LANGUAGE_LIST);
}

wxItemContainer* CPPAppLanguage::LanguageList() const
{
    return dynamic_cast<wxItemContainer*>(FindWindow(IDC_LANGUAGE_LIST));
}

bool CPPAppLanguage::OnInitDialog()
{
    try {
        std::string current = CAppLanguage::GetLanguageName(m_language.m_wLangId);
        if (auto* text = Control<wxStaticText>(IDC_LANGUAGE_CURRENT))
            text->SetLabel(wxString::FromUTF8(current));
        wxItemContainer* list = LanguageList();
        if (list == nullptr)
            ThrowMsgErrorFormat(nullptr, "The language page has no control %d.", IDC_LANGUAGE_LIST);
        list->Clear();
        m_ids.clear();
        LanguageMap languages;
        {
            wxBusyCursor busy;
            languages = m_language.EnumLanguages();
        }
        for (const auto& [name, entry] : languages) {
            int index = list->Append(wxString::FromUTF8(name));
            m_ids.push_back(entry.id);
            if (entry.id == m_language.m_wLangId)
                list->SetSelection(index);
        }
        return true;
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
        return false;
    }
}

bool CPPAppLanguage::OnApply()
{
    CONSOLE_LOG(3, kLogFunc, ">>> CPPAppLanguage::OnApply");
    try {
        wxItemContainer* list = LanguageList();
        int selection = list != nullptr ? list->GetSelection() : wxNOT_FOUND;
        if (selection != wxNOT_FOUND && std::size_t(selection) < m_ids.size()) {
            m_language.m_wLangId = m_ids[std::size_t(selection)];
            m_language.SaveCurrentLanguage();
        }
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
        return false;
    }
    SetModified(false);
    return true;
}
