// The options sheet: a modal dialog with the language page and the logging page (caption string
// 348), and the buttons OK, Cancel and Apply at its right edge. OK applies every page that was shown
// and closes, Apply applies and stays, Cancel closes without applying. What the pages apply goes into
// the options document at once; it reaches the options file at exit.
#pragma once

#include <string>

#include <wx/dialog.h>

class CAppLanguage;
class CDesktopOpener;
class COptionsDocument;
class CPPAppLanguage;
class CPPAppLogging;
class wxButton;
class wxNotebook;

class CPSAppOptions : public wxDialog {
public:
    // Throws CError when the pack lacks a page.
    CPSAppOptions(wxWindow* parent, CAppLanguage& language, COptionsDocument& options, CDesktopOpener& opener,
                  const std::string& logFileInUse);

    CPPAppLanguage& LanguagePage() const { return *m_languagePage; }
    CPPAppLogging& LoggingPage() const { return *m_loggingPage; }
    wxNotebook& Book() const { return *m_book; }
    // Applies the pages shown so far; false when one refused (the sheet stays open).
    bool Apply();

private:
    void OnOk(wxCommandEvent& event);
    void OnApplyNow(wxCommandEvent& event);
    void OnPageChanged();
    void UpdateApplyButton();

    wxNotebook* m_book = nullptr;
    CPPAppLanguage* m_languagePage = nullptr;
    CPPAppLogging* m_loggingPage = nullptr;
    wxButton* m_applyButton = nullptr;
    bool m_loggingShown = false;  // a page is applied only after it was shown once
};
