#include "console/app/ppapplogging.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "console/app/commandids.h"
#include "console/app/desktopopener.h"
#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"
#include "console/options/logsettings.h"

const int CPPAppLogging::kDependentControls[11] = {
    IDC_LOG_FILENAME, IDC_LOG_VIEW, IDC_LOG_TRUNCATE, IDC_LOG_APPEND, 1043, 1044, 1045, 1046, 1047, 1048, 1049,
};

namespace {

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

CPPAppLogging::CPPAppLogging(wxWindow* parent, COptionsDocument& options, CDesktopOpener& opener,
                             std::string logFileInUse)
    : m_options(options), m_opener(opener), m_logFileInUse(std::move(logFileInUse))
{
    if (!wxXmlResource::Get()->LoadPanel(this, parent, std::to_string(kIddLoggingPage)))
        ThrowMsgErrorFormat(nullptr, "The language pack has no panel %u.", kIddLoggingPage);
    Bind(wxEVT_CHECKBOX, &CPPAppLogging::OnEnableLogging, this, IDC_LOG_ENABLE);
    Bind(wxEVT_RADIOBUTTON, &CAppOptionsPage::OnSettingChanged, this, IDC_LOG_TRUNCATE, IDC_LOG_APPEND);
    Bind(wxEVT_TEXT, &CAppOptionsPage::OnSettingChanged, this, IDC_LOG_FILENAME);
    Bind(wxEVT_BUTTON, &CPPAppLogging::OnViewLog, this, IDC_LOG_VIEW);
    Bind(wxEVT_RADIOBUTTON, &CAppOptionsPage::OnSettingChanged, this, IDC_LOG_LEVEL0, IDC_LOG_LEVEL3);
}

bool CPPAppLogging::OnInitDialog()
{
    if (auto* enable = Control<wxCheckBox>(IDC_LOG_ENABLE))
        enable->SetValue(g_logEnabled);
    if (auto* name = Control<wxTextCtrl>(IDC_LOG_FILENAME))
        name->ChangeValue(wxString::FromUTF8(g_logFileName));
    if (auto* radio = Control<wxRadioButton>(g_logAppend ? IDC_LOG_APPEND : IDC_LOG_TRUNCATE))
        radio->SetValue(true);
    int level = std::clamp(g_logLevel.load(), 0, 3);
    if (auto* radio = Control<wxRadioButton>(IDC_LOG_LEVEL0 + level))
        radio->SetValue(true);
    EnableDependentControls();
    SetModified(false);
    return true;
}

void CPPAppLogging::EnableDependentControls()
{
    auto* enable = Control<wxCheckBox>(IDC_LOG_ENABLE);
    bool on = enable != nullptr && enable->GetValue();
    for (int id : kDependentControls)
        if (wxWindow* control = FindWindow(id))
            control->Enable(on);
}

void CPPAppLogging::OnEnableLogging(wxCommandEvent&)
{
    EnableDependentControls();
    SetModified(true);
}

bool CPPAppLogging::OnApply()
{
    auto* enable = Control<wxCheckBox>(IDC_LOG_ENABLE);
    auto* nameControl = Control<wxTextCtrl>(IDC_LOG_FILENAME);
    auto* append = Control<wxRadioButton>(IDC_LOG_APPEND);
    std::string name = Trimmed(nameControl != nullptr ? nameControl->GetValue().utf8_string() : g_logFileName);
    // The name is joined to the state folder: a folder part or ".." would name (and, with append off,
    // empty) any file the user can write.
    if (!name.empty() && !IsPlainLogFileName(name)) {
        CMsgError error(Format("The log file name '%s' is not a plain file name: it must not name a folder.",
                               name.c_str()));
        ReportError(error, kErrorIcon);
        return false;
    }
    int level = 0;
    for (int id = IDC_LOG_LEVEL0; id <= IDC_LOG_LEVEL3; ++id)
        if (auto* radio = Control<wxRadioButton>(id); radio != nullptr && radio->GetValue())
            level = id - IDC_LOG_LEVEL0;
    g_logEnabled = enable != nullptr && enable->GetValue();
    g_logFileName = name;
    g_logAppend = append != nullptr && append->GetValue();
    g_logLevel = std::clamp(level, 0, 3);
    SaveLoggingOptions(m_options);
    SetModified(false);
    return true;
}

void CPPAppLogging::OnViewLog(wxCommandEvent&)
{
    CONSOLE_LOG(2, kLogGui, "Staring notepad...");
    if (m_logFileInUse.empty()) {
        CMsgError error("No log file is open in this run of the console.");
        ReportError(error, kErrorIcon);
        return;
    }
    m_opener.Open(m_logFileInUse);
}
