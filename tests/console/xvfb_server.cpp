#include "xvfb_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vantrell::test {

namespace {

// Waits for pid to end, at most limit; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool XvfbServer::start(std::chrono::milliseconds limit)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                          "-noreset", nullptr};
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // Only calls that are safe after fork: the server dies with this process, even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Descriptor 3 carries the display number; dup2 clears close-on-exec, unless it is 3 already.
        if (fds[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(fds[1], 3);
        execvp("Xvfb", const_cast<char**>(argv));
        _exit(127);
    }
    int result = pid_ < 0 ? errno : 0;
    if (devnull >= 0)
        close(devnull);
    close(fds[1]);
    if (result != 0) {
        close(fds[0]);
        pid_ = -1;
        error_ = std::string("Xvfb: ") + std::strerror(result);
        return false;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not report its display";
        stop();
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

void XvfbServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!reap(pid_, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    display_.clear();
}

}  // namespace vantrell::test
