// The options sheet's logging page (pack panel 189): the four logging settings and a button that
// opens the log file in use with the desktop's handler.
#pragma once

#include <string>

#include "console/app/appoptionspage.h"

class CDesktopOpener;
class COptionsDocument;

class CPPAppLogging : public CAppOptionsPage {
public:
    // logFileInUse: the file the log was opened on at start-up (empty when none is open).
    CPPAppLogging(wxWindow* parent, COptionsDocument& options, CDesktopOpener& opener, std::string logFileInUse);
    // Moves the current settings into the controls; the page is then unmodified.
    bool OnInitDialog();
    // Refuses a file name that is not a plain name (a message, the sheet stays open).
    bool OnApply() override;
    void OnEnableLogging(wxCommandEvent& event);
    void OnViewLog(wxCommandEvent& event);

    // The ids of the eleven controls that are enabled only while logging is.
    static const int kDependentControls[11];

private:
    void EnableDependentControls();

    COptionsDocument& m_options;
    CDesktopOpener& m_opener;
    std::string m_logFileInUse;
};
