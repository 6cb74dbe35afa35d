/*
 * Reads the program's own path from its /proc link and cuts the folder off at the last slash.
 */
#include "platform/programpath.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace platform {

std::string programPath()
{
    std::vector<char> buffer(PATH_MAX);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        // readlink shortens a long path without an error, so a full buffer may hold only part of
        // it; it is then doubled and read again, four tries in all.
        if (size_t(n) < buffer.size())
            return std::string(buffer.data(), size_t(n));
        buffer.resize(buffer.size() * 2);
    }
    errno = ENAMETOOLONG;
    return std::string();
}

std::string programFolder()
{
    std::string path = programPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return path.substr(0, slash + 1);
}

}  // namespace platform
