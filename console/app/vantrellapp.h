// The console's application object. Start-up (InitInstance, from OnInit) and exit (ExitInstance, from
// OnExit) run on the user-interface thread in this order:
//   start: the running mark; the program folder; the single-instance guard (a later copy asks the
//   running one to show its main window and ends, writing neither log nor options); the options
//   document (default, then the stored file); the logging settings and the log file; the language
//   pack; the toolkit's sockets; the command line; the main frame, shown unless "-minimize".
//   exit: the last log line; the options saved (a failure logged and shown); the log closed.
// A start that failed before the options were read writes no options.
#pragma once

#include <memory>
#include <string>

#include <wx/app.h>

#include "console/app/desktopopener.h"
#include "console/app/instanceguard.h"
#include "console/app/quitsignals.h"
#include "console/language/applanguage.h"
#include "console/options/optionsdocument.h"
#include "platform/namedmutex.h"

class CStartFrame;

// The exit code of a start that ended before the message loop: 0 when another copy runs, 1 on an error.
extern int g_initExitCode;

class CVantrellApp : public wxApp {
public:
    CVantrellApp();

    bool OnInit() override;
    int OnExit() override;

    bool InitInstance();
    int ExitInstance();

    void OnAppAbout();
    void OnAppOptions();
    // A request to end (a quit signal): ends a modal dialog of the frame, then closes the frame, so
    // the exit runs in order.
    void RequestQuit();

    COptionsDocument m_options;
    CAppLanguage m_language;
    std::string m_exeDir;        // the program folder, ending in '/'
    std::string m_stateFolder;   // the console's state folder, ending in '/' (empty when unusable)
    std::string m_logFileInUse;  // the file the log was opened on this run, empty when none

private:
    bool StartUp();
    void ShowMainWindow();
    void CloseMainWindow();

    platform::NamedMutex m_runningMark;
    CInstanceGuard m_instanceGuard;
    CQuitSignals m_quitSignals;
    CDesktopOpener m_opener;
    CStartFrame* m_frame = nullptr;
    bool m_optionsLoaded = false;
    bool m_exited = false;
    bool m_quitRequested = false;
};

wxDECLARE_APP(CVantrellApp);
