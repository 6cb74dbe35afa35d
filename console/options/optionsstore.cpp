#include "console/options/optionsstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/core/error.h"
#include "console/core/log.h"
#include "console/options/optionsdocument.h"

namespace {

constexpr const char* kOptionsKeyPath = "Kelvor Brannick Software/Vantrell/Options/UI";

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be ignored),
// else the fallback below the home folder.
std::string xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    return homeFolder() + "/" + fallback;
}

// Creates every missing folder of path (mode 0700); errno is kept on failure.
bool makeFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Reads the whole file; false with errno set when it cannot be read.
bool readWhole(const std::string& path, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeWhole(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The stored document, checked: its document element must be "options". Throws the reason.
void parseStored(COptionsDocument& document, std::string text) {
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    document.LoadXml(text);
    if (std::strcmp(document.DocumentElement().name(), "options") != 0)
        ThrowMsgError("The document element is not 'options'.");
}

}  // namespace

std::string OptionsFilePath() { return xdgFolder("XDG_CONFIG_HOME", ".config") + "/" + kOptionsKeyPath; }

std::string ConsoleStateFolder() {
    std::string folder = xdgFolder("XDG_STATE_HOME", ".local/state") + "/Vantrell";
    if (!makeFolders(folder)) {
        CONSOLE_LOG(0, kLogError, "Can't create the folder '%s': %s", folder.c_str(), std::strerror(errno));
        return std::string();
    }
    return folder + "/";
}

OptionsSource LoadOptionsFile(COptionsDocument& document, const std::string& path) {
    std::string text;
    std::string reason;
    if (readWhole(path, &text)) {
        try {
            parseStored(document, std::move(text));
            return OptionsSource::File;
        } catch (CError* e) {
            CErrorPtr error(e);
            reason = error->GetMessage(true);
        }
    } else if (errno == ENOENT) {
        document.LoadXml(kDefaultOptionsXml);
        return OptionsSource::Missing;
    } else {
        reason = std::strerror(errno);
    }
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    // Nothing is lost without a trace: the unusable file is kept beside the new one.
    std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) == 0)
        CONSOLE_LOG(0, kLogError, "The stored options '%s' cannot be used (%s); they are kept as '%s' and the "
                    "default options are used.", path.c_str(), reason.c_str(), aside.c_str());
    else
        CONSOLE_LOG(0, kLogError, "The stored options '%s' cannot be used (%s) nor kept aside (%s); the default "
                    "options are used.", path.c_str(), reason.c_str(), std::strerror(errno));
    document.LoadXml(kDefaultOptionsXml);
    return OptionsSource::SetAside;
}

void SaveOptionsFile(const COptionsDocument& document, const std::string& path) {
    std::string text = document.GetXml();
    std::string folder = folderOf(path);
    auto fail = [](int code) {
        ThrowMsgError("Saving of options XML failed.", new CSysError(static_cast<std::uint32_t>(code)));
    };
    if (!makeFolders(folder)) fail(errno);
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) fail(errno);
    bool written = ::fchmod(fd, 0600) == 0 && writeWhole(fd, text) && ::fsync(fd) == 0;
    int code = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        code = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        code = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        fail(code);
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
