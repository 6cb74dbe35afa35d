#include "console/app/desktopopener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"

extern char** environ;

namespace {

constexpr const char kHandler[] = "xdg-open";

void ReportOpenError(const std::string& text)
{
    CMsgError error(text);
    ReportError(error, kErrorIcon);
}

class ChildHandler : public wxEventLoopSourceHandler {
public:
    ChildHandler(CDesktopOpener& opener, CDesktopOpener::Child* child) : m_opener(opener), m_child(child) {}
    void OnReadWaiting() override { m_opener.OnChildEnded(m_child); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { m_opener.OnChildEnded(m_child); }

private:
    CDesktopOpener& m_opener;
    CDesktopOpener::Child* m_child;
};

// Spawns the handler: standard input and output on /dev/null (descriptor 1 of the console is its log),
// standard error shared, no blocked signals and default dispositions.
int SpawnHandler(const std::string& path, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = kHandler;
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    int result = posix_spawnp(pid, kHandler, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

}  // namespace

CDesktopOpener::~CDesktopOpener()
{
    for (auto& child : m_children)
        Release(child.get());
}

bool CDesktopOpener::Open(const std::string& path)
{
    for (auto it = m_children.begin(); it != m_children.end();)
        it = (*it)->ended ? (Release(it->get()), m_children.erase(it)) : std::next(it);
    pid_t pid = -1;
    int result = SpawnHandler(path, &pid);
    if (result != 0) {
        CONSOLE_LOG(0, kLogError, "Can't start %s: %s", kHandler, std::strerror(result));
        ReportOpenError(Format("Can't open '%s': the desktop's file handler (%s) could not be started: %s",
                               path.c_str(), kHandler, std::strerror(result)));
        return false;
    }
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->path = path;
    child->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    child->handler = std::make_unique<ChildHandler>(*this, child.get());
    if (child->pidfd >= 0)
        child->source = wxEventLoopBase::AddSourceForFD(child->pidfd, child->handler.get(),
                                                        wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION);
    if (child->source == nullptr) {
        // Not watched: its result is not known, and it stays unreaped until the console ends.
        CONSOLE_LOG(0, kLogError, "Can't watch %s (process %d)", kHandler, int(pid));
        Release(child.get());
        return true;
    }
    m_children.push_back(std::move(child));
    return true;
}

void CDesktopOpener::OnChildEnded(Child* child)
{
    if (child->ended)
        return;
    int status = 0;
    pid_t got = waitpid(child->pid, &status, WNOHANG);
    if (got == 0)
        return;  // still running
    child->ended = true;
    // Stop the watch first (an ended child's descriptor stays readable, also while a message box
    // runs its own loop); the handler object is still running this call, so the record goes at the
    // next Open or with the opener.
    delete child->source;
    child->source = nullptr;
    close(child->pidfd);
    child->pidfd = -1;
    if (got == child->pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        CONSOLE_LOG(0, kLogError, "%s ended with exit code %d", kHandler, code);
        ReportOpenError(Format("Can't open '%s': the desktop's file handler (%s) failed with exit code %d.",
                               child->path.c_str(), kHandler, code));
    }
}

void CDesktopOpener::Release(Child* child)
{
    delete child->source;
    child->source = nullptr;
    if (child->pidfd >= 0)
        close(child->pidfd);
    child->pidfd = -1;
}

std::size_t CDesktopOpener::Running() const
{
    std::size_t running = 0;
    for (const auto& child : m_children)
        running += child->ended ? 0 : 1;
    return running;
}
