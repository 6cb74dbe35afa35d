#include "platform/servicemgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/spawn.h"
#include "platform/syserror.h"

namespace platform {

bool isValidServiceName(const std::string& name)
{
    if (name.empty() || name.size() > kServiceNameMax)
        return false;
    // Slashes, spaces, quotes and percent signs are all outside this set, so an accepted name
    // stays within one path component and can stand unquoted in ExecStart=.
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '@' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

SystemdSettings SystemdSettings::fromEnvironment()
{
    SystemdSettings s;
    // A variable that is set but empty counts as unset and leaves the default in place.
    if (const char* v = std::getenv("VANTRELL_UNIT_DIR"); v && *v)
        s.unitDir = v;
    if (const char* v = std::getenv("VANTRELL_PARAMETERS_DIR"); v && *v)
        s.parametersDir = v;
    if (const char* v = std::getenv("VANTRELL_SYSTEMCTL"); v && *v)
        s.systemctl = v;
    return s;
}

namespace {

bool hasControlCharacter(const std::string& text)
{
    // The bytes are read as unsigned, otherwise UTF-8 bytes from 0x80 up could turn negative and
    // pass for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Unit files expand "%" specifiers everywhere.
std::string escapeSpecifiers(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// One quoted word of ExecStart=: backslash and quote escaped, "$" and "%" doubled.
std::string quoteExecWord(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        // For example a"$b% becomes "a\"$$b%%" with its outer quotes: the quote gets a backslash,
        // while the dollar and percent signs are doubled.
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '$' || c == '%')
            out += c;
        out += c;
    }
    return out + "\"";
}

int writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    // The temporary file sits in the same folder as the target, so the rename replaces the target
    // in one step and a reader finds either the old content or the complete new one.
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return windowsError(errno);
    // The mode given to open() is reduced by the umask and ignored for a file that already exists;
    // this sets it exactly.
    fchmod(fd, mode);
    size_t done = 0;
    // write() may take only part of the data, so each round goes on from the bytes accepted so
    // far.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            return windowsError(e);
        }
        done += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return windowsError(e);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return windowsError(e);
    }
    return 0;
}

class SystemdServiceManager : public ServiceManager {
public:
    explicit SystemdServiceManager(const SystemdSettings& s) : m_settings(s) {}

    int open() override
    {
        struct stat st;
        // The manager is judged by its unit folder and an executable systemctl. No command is run,
        // so success does not prove that systemd answers.
        if (::stat(m_settings.unitDir.c_str(), &st) != 0)
            return windowsError(errno);
        if (!S_ISDIR(st.st_mode))
            return windowsError(ENOTDIR);
        if (::access(m_settings.systemctl.c_str(), X_OK) != 0)
            return windowsError(errno);
        return 0;
    }

    int exists(const std::string& name) override
    {
        // create() refuses such a name, so it is reported as not installed rather than as a bad
        // argument.
        if (!isValidServiceName(name))
            return kErrorServiceDoesNotExist;
        struct stat st;
        if (::stat(unitPath(name).c_str(), &st) != 0)
            return errno == ENOENT ? kErrorServiceDoesNotExist : windowsError(errno);
        return 0;
    }

    int create(const ServiceDefinition& d) override
    {
        if (!isValidServiceName(d.name))
            return windowsError(EINVAL);
        std::string text = systemdUnitText(d);
        if (text.empty())
            return windowsError(EINVAL);
        std::string path = unitPath(d.name);
        struct stat st;
        // Only the configured unit folder is checked; a unit of the same name in another systemd
        // folder is not noticed.
        if (::stat(path.c_str(), &st) == 0)
            return kErrorServiceExists;
        if (int rc = writeFileAtomically(path, text, 0644))
            return rc;
        int rc = systemctl({"daemon-reload"});
        if (rc == 0)
            rc = systemctl({"enable", unitName(d.name)});
        // When the reload or the enable fails, the unit file goes again, so a later create() is
        // not refused with kErrorServiceExists.
        if (rc != 0)
            ::unlink(path.c_str());
        return rc;
    }

    int storeCommandLine(const std::string& name, const std::string& block) override
    {
        // mkdir() creates just the last folder of the path, so its parent must exist. A folder
        // that is already there is fine.
        if (::mkdir(m_settings.parametersDir.c_str(), 0755) != 0 && errno != EEXIST)
            return windowsError(errno);
        return writeFileAtomically(commandLinePath(name), block, 0644);
    }

    std::vector<std::string> readCommandLine(const std::string& name) override
    {
        std::vector<std::string> args;
        if (!isValidServiceName(name))
            return args;
        FILE* f = std::fopen(commandLinePath(name).c_str(), "rbe");
        if (!f)
            return args;
        std::string block;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            block.append(buffer, n);
        std::fclose(f);
        // NUL-terminated strings up to the empty one (or the end of the block).
        size_t pos = 0;
        // The block "-a" NUL "b" NUL NUL gives "-a" (0 to 2) and "b" (3 to 4), then stops at 5
        // where the string is empty. An empty argument therefore ends the list.
        while (pos < block.size()) {
            size_t end = block.find('\0', pos);
            if (end == std::string::npos)
                end = block.size();
            if (end == pos)
                break;
            args.push_back(block.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }

    int start(const std::string& name) override
    {
        ServiceState state;
        if (int rc = query(name, &state))
            return rc;
        if (state == ServiceState::Running || state == ServiceState::StartPending)
            return kErrorServiceAlreadyRunning;
        // With --no-block systemctl returns once the job is queued, so 0 means accepted, not
        // running; query() shows the progress.
        return systemctl({"start", "--no-block", unitName(name)});
    }

    int stop(const std::string& name) override
    {
        ServiceState state;
        if (int rc = query(name, &state))
            return rc;
        // A failed unit also counts as Stopped here. One that is already stopping passes and gets
        // another stop request.
        if (state == ServiceState::Stopped)
            return kErrorServiceNotActive;
        return systemctl({"stop", "--no-block", unitName(name)});
    }

    int remove(const std::string& name) override
    {
        // Disabling comes first, while the unit file still exists; if it fails, nothing has been
        // deleted. The command line file may never have been stored, so the result of its removal
        // is ignored.
        if (int rc = systemctl({"disable", unitName(name)}))
            return rc;
        if (::unlink(unitPath(name).c_str()) != 0 && errno != ENOENT)
            return windowsError(errno);
        ::unlink(commandLinePath(name).c_str());
        return systemctl({"daemon-reload"});
    }

    int query(const std::string& name, ServiceState* state) override
    {
        std::string output;
        // systemctl show also prints "inactive" for a unit it does not know, so a missing service
        // looks stopped here and exists() is the call that tells them apart.
        if (int rc = systemctl({"show", "-p", "ActiveState", "--value", unitName(name)}, &output))
            return rc;
        // The output ends in a newline, which would make each comparison below fail.
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ' || output.back() == '\r'))
            output.pop_back();
        if (output == "activating")
            *state = ServiceState::StartPending;
        else if (output == "active" || output == "reloading")
            *state = ServiceState::Running;
        else if (output == "deactivating")
            *state = ServiceState::StopPending;
        else if (output == "inactive" || output == "failed")
            *state = ServiceState::Stopped;
        else
            *state = ServiceState::Unknown;
        return 0;
    }

private:
    static std::string unitName(const std::string& name) { return name + ".service"; }
    std::string unitPath(const std::string& name) const { return m_settings.unitDir + "/" + unitName(name); }
    std::string commandLinePath(const std::string& name) const
    {
        return m_settings.parametersDir + "/" + name + ".cmdline";
    }

    int systemctl(std::vector<std::string> args, std::string* output = nullptr)
    {
        args.insert(args.begin(), m_settings.systemctl);
        int status = 0;
        // A program that could not be run gives a mapped errno, while one that ran and reported a
        // nonzero status gives kErrorServiceSpecific.
        if (int e = runProgram(m_settings.systemctl, args, &status, output))
            return windowsError(e);
        return status == 0 ? 0 : kErrorServiceSpecific;
    }

    SystemdSettings m_settings;
};

bool isValidLogin(const std::string& login)
{
    return login.empty() || isValidServiceName(login);
}

}  // namespace

std::string systemdUnitText(const ServiceDefinition& d)
{
    if (hasControlCharacter(d.displayName) || hasControlCharacter(d.description) ||
        hasControlCharacter(d.programPath) || hasControlCharacter(d.workingDirectory) || !isValidLogin(d.login) ||
        !isValidServiceName(d.name) || d.programPath.empty() || d.programPath[0] != '/' ||
        d.workingDirectory.empty() || d.workingDirectory[0] != '/')
        return std::string();
    std::string text;
    text += "# " + d.description + "\n";
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(d.displayName) + "\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + quoteExecWord(d.programPath) + " --name " + d.name + "\n";
    text += "WorkingDirectory=" + escapeSpecifiers(d.workingDirectory) + "\n";
    if (!d.login.empty())
        text += "User=" + d.login + "\n";
    text += "TimeoutStopSec=" + std::to_string(d.stopTimeoutSeconds) + "\n";
    if (d.openFilesLimit != 0)
        text += "LimitNOFILE=" + std::to_string(d.openFilesLimit) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::unique_ptr<ServiceManager> makeSystemdServiceManager(const SystemdSettings& settings)
{
    return std::make_unique<SystemdServiceManager>(settings);
}

}  // namespace platform
