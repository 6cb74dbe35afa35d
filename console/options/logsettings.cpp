#include "console/options/logsettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"
#include "console/options/optionsdocument.h"

bool g_logAppend = true;
bool g_logEnabled = true;
const char* const kDefaultLogFileName = "VantrellGUI.log";
std::string g_logFileName = kDefaultLogFileName;

namespace {

// Puts descriptor 1 on path (or /dev/null); the number stays taken, so no socket or file gets it.
bool pointDescriptorOne(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool done = fd == 1 || ::dup2(fd, 1) == 1;
    int saved = errno;
    if (fd != 1) ::close(fd);
    errno = saved;
    return done;
}

}  // namespace

bool IsPlainLogFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string LogFilePath(const std::string& stateFolder) {
    if (stateFolder.empty() || !IsPlainLogFileName(g_logFileName)) return std::string();
    return stateFolder + g_logFileName;
}

bool OpenLogFile(const std::string& stateFolder) {
    if (!g_logEnabled) {
        g_logMask = 0;
        return false;
    }
    std::string path = LogFilePath(stateFolder);
    if (path.empty()) {
        CONSOLE_LOG(0, kLogError, "The log file name '%s' is not a plain file name: no log file is written.",
                    g_logFileName.c_str());
        g_logMask = 0;
        return false;
    }
    if (!pointDescriptorOne(path.c_str(), O_WRONLY | O_CREAT | (g_logAppend ? O_APPEND : O_TRUNC))) {
        CONSOLE_LOG(0, kLogError, "Can't open the log file '%s': %s", path.c_str(), std::strerror(errno));
        g_logMask = 0;
        return false;
    }
    g_logMask = kLogMaskOpen;
    return true;
}

void CloseLogFile() {
    g_logMask = 0;
    pointDescriptorOne("/dev/null", O_WRONLY);
}

void LoadLoggingOptions(const COptionsDocument& document, const std::string& stateFolder) {
    try {
        if (pugi::xml_node logging = SelectElement(document, "/options/logging")) {
            g_logEnabled = GetXmlAttribute(logging, "enable") == "true";
            g_logLevel = std::clamp<std::int32_t>(ParseInteger(GetXmlAttribute(logging, "level")), 0, 3);
            g_logAppend = GetXmlAttribute(logging, "append") == "true";
            g_logFileName = GetXmlAttribute(logging, "filename");
        }
        if (!OpenLogFile(stateFolder)) CloseLogFile();
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(0, kLogError, "Can't load logging options");
    }
}

void SaveLoggingOptions(COptionsDocument& document) {
    try {
        pugi::xml_node logging = GetOrCreateElement(document.DocumentElement(), "logging");
        SetXmlAttribute(logging, "enable", XmlBool(g_logEnabled));
        SetXmlAttribute(logging, "level", Format("%d", g_logLevel.load()));
        SetXmlAttribute(logging, "append", XmlBool(g_logAppend));
        SetXmlAttribute(logging, "filename", g_logFileName);
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(0, kLogError, "Can't save logging options");
    }
}
