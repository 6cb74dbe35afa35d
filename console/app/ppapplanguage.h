// The options sheet's language page (pack panel 188): the current language (1036) and the choice of
// the language for the next start (1035), listed from the packs in the program folder.
#pragma once

#include <cstdint>
#include <vector>

#include "console/app/appoptionspage.h"

class CAppLanguage;
class wxItemContainer;

class CPPAppLanguage : public CAppOptionsPage {
public:
    CPPAppLanguage(wxWindow* parent, CAppLanguage& language);
    // Fills the page; an error is shown and false returned (the list then stays empty).
    bool OnInitDialog();
    bool OnApply() override;

private:
    wxItemContainer* LanguageList() const;

    CAppLanguage& m_language;
    std::vector<std::uint16_t> m_ids;  // the list's identifiers, in its order
};
