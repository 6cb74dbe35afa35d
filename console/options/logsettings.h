// The console's logging settings, their element "logging" in the options document, and the log file.
//
// The log file is descriptor 1 of the program: while it is closed, descriptor 1 is /dev/null (never
// closed, so no other file or socket can take its number). Its name is a plain file name in the
// console's state folder; a name with a separator or "..", or an empty one, opens no file.
// Settings are written on the user-interface thread only.
#pragma once

#include <string>

class COptionsDocument;

extern bool g_logAppend;           // open the log file for appending (true) or empty it (false)
extern bool g_logEnabled;          // write a log file at all
extern std::string g_logFileName;  // the log file's name in the state folder

extern const char* const kDefaultLogFileName;  // "VantrellGUI.log"

// True for a name that stays inside its folder: not empty, no '/', not "." or "..".
bool IsPlainLogFileName(const std::string& name);
// stateFolder + g_logFileName; empty when the name is not plain.
std::string LogFilePath(const std::string& stateFolder);

// Reads "/options/logging" into the settings (level clamped to 0..3), then opens the log file.
void LoadLoggingOptions(const COptionsDocument& document, const std::string& stateFolder);
// Writes the settings into "logging" (created when missing); a failure is only logged.
void SaveLoggingOptions(COptionsDocument& document);
// Opens the log file onto descriptor 1 as the settings say and sets the mask to kLogMaskOpen; on any
// failure (logging off, a name that is not plain, a file that cannot be opened) the mask becomes 0 and
// false is returned.
bool OpenLogFile(const std::string& stateFolder);
// Closes the log file (descriptor 1 back on /dev/null) and sets the mask to 0.
void CloseLogFile();
