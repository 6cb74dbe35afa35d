// A combo box that remembers what the operator typed: its drop-down list comes from a history element
// of the options document ("item" children, oldest first) and its current text is stored back there
// as the newest entry.
#pragma once

#include <string>

#include <pugixml.hpp>

class wxComboBox;
class COptionsDocument;

// The element "history/<key>" below the options document's root, created when missing.
pugi::xml_node HistoryElement(COptionsDocument& options, const std::string& key);

// What every dialog passes as the limit: a history keeps limit + 1 entries at most.
constexpr int kHistoryLimit = 64;

class CComboBoxHistory {
public:
    explicit CComboBoxHistory(wxComboBox* combo = nullptr) : m_pCombo(combo) {}
    void Attach(wxComboBox* combo) { m_pCombo = combo; }
    wxComboBox* Combo() const { return m_pCombo; }

    // Appends the entries newest first; selects the one equal to the current text, or the newest when
    // the text is empty.
    void LoadHistory(pugi::xml_node element);
    // Trims the combo's text (and puts it back), moves an equal entry to the end or appends a new one,
    // then drops the oldest entries beyond limit + 1.
    void SaveHistory(pugi::xml_node element, int limit);

private:
    wxComboBox* m_pCombo;
};

// text without leading and trailing white space.
std::string TrimText(const std::string& text);
