#include "console/app/vantrellapp.h"

#include <wx/dialog.h>
#include <wx/socket.h>

#include "console/app/aboutdlg.h"
#include "console/app/appcommandlineinfo.h"
#include "console/app/commandids.h"
#include "console/app/messagebox.h"
#include "console/app/psappoptions.h"
#include "console/app/startframe.h"
#include "console/core/error.h"
#include "console/core/log.h"
#include "console/language/languagepack.h"
#include "console/options/logsettings.h"
#include "console/options/optionsstore.h"
#include "platform/programpath.h"

int g_initExitCode = 1;

wxIMPLEMENT_APP_NO_MAIN(CVantrellApp);

namespace {

// A start-up error: logged, shown with its whole chain, deleted.
void ReportStartError(CError* e)
{
    CErrorPtr error(e);
    CONSOLE_LOG(0, kLogError, "%s", error->GetMessage(true).c_str());
    ReportError(*error, kErrorIcon);
}

// A violated invariant of the toolkit is written to the debug output whatever the filter says, and
// execution goes on: an assert dialog would stop a console that nobody watches.
void LogAssert(const wxString& file, int line, const wxString& /*func*/, const wxString& condition,
               const wxString& message)
{
    CLogLine()
        .Begin(kLogDebug)
        .Printf("assertion failed: %s:%d (%s) %s", file.utf8_str().data(), line, condition.utf8_str().data(),
                message.utf8_str().data())
        .Flush();
}

}  // namespace

CVantrellApp::CVantrellApp() : m_language(platform::programFolder(), m_options)
{
    SetAppName("VantrellGUI");
}

bool CVantrellApp::OnInit()
{
    if (InitInstance())
        return true;
    // The toolkit calls OnExit only after a start that succeeded.
    ExitInstance();
    return false;
}

int CVantrellApp::OnExit()
{
    ExitInstance();
    return wxApp::OnExit();
}

bool CVantrellApp::InitInstance()
{
    wxSetAssertHandler(LogAssert);
    // Whether the mark was there already is not examined: it only says that a console runs.
    m_runningMark.create(RunningMarkName());
    SetErrorReporter(ShowErrorMessageBox);
    try {
        return StartUp();
    } catch (CError* e) {
        ReportStartError(e);
        g_initExitCode = 1;
        return false;
    }
}

bool CVantrellApp::StartUp()
{
    m_exeDir = platform::programFolder();

    // The guard is tested before anything is read or written, so a later copy leaves the running
    // one's log and options alone.
    int guard = m_instanceGuard.Create(InstanceGuardName());
    if (guard == platform::kErrorAlreadyExists) {
        if (!CInstanceGuard::AskToShow(InstanceGuardName()))
            CONSOLE_LOG(1, kLogApp, "Another console is running but did not take the request to show itself.");
        g_initExitCode = 0;
        return false;
    }
    if (guard != 0)
        ThrowMsgError("Creation of instanceGuard mutex failed.", new CSysError(std::uint32_t(guard)));

    try {
        m_options.Create("");
        m_options.LoadXml(kDefaultOptionsXml);
    } catch (CError* e) {
        ThrowMsgError("Creation of options XML failed.", e);
    }
    OptionsSource source = OptionsSource::File;
    try {
        source = LoadOptionsFile(m_options, OptionsFilePath());
    } catch (CError* e) {
        ThrowMsgError("Loading of options XML failed.", e);
    }
    m_optionsLoaded = true;

    m_stateFolder = ConsoleStateFolder();
    LoadLoggingOptions(m_options, m_stateFolder);
    if (g_logMask.load() != 0)
        m_logFileInUse = LogFilePath(m_stateFolder);
    CONSOLE_LOG(1, kLogApp, "Staring the application...");
    // The reason was logged before the log file opened; the file says so too.
    if (source == OptionsSource::SetAside)
        CONSOLE_LOG(0, kLogError, "The stored options could not be used: kept as '%s.bad', starting with the defaults.",
                    OptionsFilePath().c_str());

    m_language.LoadCurrentLanguage();
    m_language.ChooseLanguage();

    if (!wxSocketBase::Initialize()) {
        ThrowMsgError(LoadPackString(kIdsSocketsInitFailed));
    }

    CAppCommandLineInfo commandLine;
    commandLine.ParseCommandLine(argc, argv);

    try {
        m_frame = new CStartFrame();
    } catch (CError* e) {
        ThrowMsgError("Failed to create empty document.", e);
    }
    SetTopWindow(m_frame);
    m_frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == m_frame)
            m_frame = nullptr;
        event.Skip();
    });

    if (!m_instanceGuard.Serve([this] { ShowMainWindow(); }))
        CONSOLE_LOG(0, kLogError, "Can't serve the instance guard: a later start can't show this window.");
    if (!m_quitSignals.Start([this](int) { RequestQuit(); }))
        CONSOLE_LOG(0, kLogError, "Can't watch the quit signals.");

    if (!g_startMinimized)
        m_frame->Show(true);
    CONSOLE_LOG(2, kLogApp, "Start-up done, the main window is %s.", g_startMinimized ? "hidden" : "shown");
    return true;
}

int CVantrellApp::ExitInstance()
{
    if (m_exited)
        return 0;
    m_exited = true;
    m_quitSignals.Stop();
    m_instanceGuard.Release();
    CONSOLE_LOG(1, kLogApp, "Exiting the application...");
    // The options are saved while the log is still open, so a failure leaves a trace.
    if (m_optionsLoaded) {
        try {
            SaveOptionsFile(m_options, OptionsFilePath());
        } catch (CError* e) {
            ReportStartError(e);
        }
    }
    CloseLogFile();
    m_options.Release();
    return 0;
}

void CVantrellApp::RequestQuit()
{
    m_quitRequested = true;
    // A modal dialog of the frame ends first; the frame closes when its ShowModal has returned.
    bool modal = false;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
            modal = true;
        }
    }
    if (!modal)
        CloseMainWindow();
}

void CVantrellApp::CloseMainWindow()
{
    if (m_frame != nullptr)
        m_frame->Close(true);
    // Idle time destroys the closed frame and ends the loop; a signal alone does not wake it.
    wxWakeUpIdle();
}

void CVantrellApp::ShowMainWindow()
{
    if (m_frame != nullptr)
        m_frame->ShowMainWindow();
}

void CVantrellApp::OnAppAbout()
{
    try {
        CAboutDlg dialog(m_frame, m_opener);
        dialog.ShowModal();
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
    if (m_quitRequested)
        CloseMainWindow();
}

void CVantrellApp::OnAppOptions()
{
    try {
        CPSAppOptions sheet(m_frame, m_language, m_options, m_opener, m_logFileInUse);
        sheet.ShowModal();
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
    if (m_quitRequested)
        CloseMainWindow();
}
