#include "console/dialogs/comboboxhistory.h"

#include <vector>

#include <wx/combobox.h>

#include "console/options/optionsdocument.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string TrimText(const std::string& text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

pugi::xml_node HistoryElement(COptionsDocument& options, const std::string& key)
{
    return GetOrCreateElement(options.DocumentElement(), "history/" + key);
}

void CComboBoxHistory::LoadHistory(pugi::xml_node element)
{
    std::string current = m_pCombo->GetValue().utf8_string();
    std::vector<pugi::xml_node> items;
    for (pugi::xml_node item = element.child("item"); item; item = item.next_sibling("item"))
        items.push_back(item);
    int match = wxNOT_FOUND;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string entry = TrimText(it->text().get());
        int index = m_pCombo->Append(wxString::FromUTF8(entry));
        if (entry == current)
            match = index;
    }
    if (match != wxNOT_FOUND)
        m_pCombo->SetSelection(match);
    else if (current.empty() && m_pCombo->GetCount() > 0)
        m_pCombo->SetSelection(0);
}

void CComboBoxHistory::SaveHistory(pugi::xml_node element, int limit)
{
    std::string text = TrimText(m_pCombo->GetValue().utf8_string());
    m_pCombo->ChangeValue(wxString::FromUTF8(text));
    pugi::xml_node found;
    for (pugi::xml_node item = element.child("item"); item; item = item.next_sibling("item")) {
        if (TrimText(item.text().get()) == text) {
            found = item;
            break;
        }
    }
    if (found)
        element.append_move(found);
    else
        AppendChildElement(element, "item").text().set(text.c_str());
    long count = 0;
    for (pugi::xml_node item = element.child("item"); item; item = item.next_sibling("item"))
        ++count;
    for (long excess = count - limit - 1; excess > 0; --excess)
        element.remove_child(element.child("item"));
}
