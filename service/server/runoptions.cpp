#include "runoptions.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "parse.h"

ServiceValues& serviceValues()
{
    static ServiceValues values;
    return values;
}

RunOptions parseRunOptions(const std::vector<std::string>& args, bool consoleMode)
{
    RunOptions options;
    size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-')
            break;
        if (a.compare(0, 3, "-lm") == 0) {
            options.logMaskGiven = true;
            options.logMask = uint32_t(parseNumber(a.c_str() + 3)) | 1u;
        } else if (a.compare(0, 3, "-lp") == 0) {
            options.logPrefixGiven = true;
            options.logPrefix = a.substr(3);
        } else if (a.compare(0, 2, "-l") == 0) {
            const std::string value = a.substr(2);
            if (value.size() != 1 || value[0] < '0' || value[0] > '3') {
                options.usage = true;
                return options;
            }
            options.logLevel = value[0] - '0';
        } else if (a.compare(0, 2, "-c") == 0) {
            options.confGiven = true;
            options.confFileName = a.substr(2);
        } else if (a == "-o") {
            options.logToFile = true;
        } else if (a == "-d" && consoleMode) {
            options.detach = true;
        } else {
            options.usage = true;
            return options;
        }
    }
    if (i < args.size()) {
        options.portGiven = true;
        options.port = parseNumber(args[i].c_str());
    }
    return options;
}

std::vector<std::string> detachedArguments(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    out.push_back(args.empty() ? std::string() : args[0]);
    out.push_back("--console");
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] != "-d")
            out.push_back(args[i]);
    return out;
}

std::string formatUptime(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%lld day(s) %d:%02d:%02d", static_cast<long long>(seconds / 86400),
                  int(seconds / 3600 % 24), int(seconds / 60 % 60), int(seconds % 60));
    return text;
}

std::string logFileNameFor(const std::string& prefix, int64_t unixSeconds)
{
    time_t t = time_t(unixSeconds);
    struct tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, ".%04d-%02d-%02d.%02d-%02d-%02d.log", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return prefix + text;
}

int openLogFile(const std::string& folder, const std::string& prefix, int64_t unixSeconds, std::string& name)
{
    const std::string base = logFileNameFor(prefix, unixSeconds);
    for (int attempt = 1; attempt <= 10; ++attempt) {
        name = base;
        if (attempt > 1)
            name.insert(name.size() - 4, "-" + std::to_string(attempt));
        int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (ftruncate(fd, 0) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    name = base;
    return -1;
}
