#include "console/app/appcommandlineinfo.h"

bool g_startMinimized = false;

void CAppCommandLineInfo::ParseParam(const std::string& param, bool flag, bool /*last*/)
{
    if (flag && param == "minimize")
        g_startMinimized = true;
}

void CAppCommandLineInfo::ParseCommandLine(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string param = argv[i] != nullptr ? argv[i] : "";
        bool flag = !param.empty() && (param[0] == '-' || param[0] == '/');
        ParseParam(flag ? param.substr(1) : param, flag, i + 1 == argc);
    }
}
