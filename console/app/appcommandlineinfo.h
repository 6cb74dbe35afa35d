// The console's command line: one flag, "minimize" after "-" or "/" (case-sensitive), starts the
// console with its main window hidden. Every other parameter is ignored without an error.
#pragma once

#include <string>

extern bool g_startMinimized;

class CAppCommandLineInfo {
public:
    // One parameter; flag is true when it was written with a leading "-" or "/", which is stripped.
    void ParseParam(const std::string& param, bool flag, bool last);
    // argv[1] to argv[argc - 1], each through ParseParam.
    void ParseCommandLine(int argc, const char* const* argv);
};
