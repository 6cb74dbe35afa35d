/*
 * Runs programs under test as child processes and lets a test follow them through files.
 * startChild sends a child's output to numbered files, waitForText polls such a file until an
 * expected text appears, and waitChild collects the exit code or kills the child at its deadline.
 * TempDir supplies the folder and deletes it in its destructor, so a child should be waited for
 * before its TempDir goes out of scope. Log capture is separate and in-process: one mutex guards
 * the string that the sink fills and the tests read.
 */
#include "shell_test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "log.h"

extern char** environ;

namespace shelltest {

TempDir::TempDir()
{
    // Below the build tree: the folders hold programs the tests run, and /tmp may be mounted noexec.
#ifdef SHELL_TEST_TMP
    std::string base = SHELL_TEST_TMP;
    // The result is ignored because the folder may exist from an earlier run.
    mkdir(base.c_str(), 0755);
#else
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
#endif
    std::string pattern = base + "/vantrell-shell-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. If
    // it fails, m_path stays empty and the destructor has nothing to delete.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_path = buffer.data();
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    pid_t pid;
    const char* argv[] = {"rm", "-rf", m_path.c_str(), nullptr};
    // The path is its own argument and no shell is involved, so it needs no quoting. Waiting for
    // rm means the folder has been dealt with when the destructor returns.
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which lets waitForText start polling
    // before the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, int mode)
{
    {
        // The inner scope closes the stream before chmod, so the whole text is on file when the
        // function returns and a script can be run at once.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode_t(mode));
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listFiles(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The size test comes first because the subtraction would wrap for names shorter than
            // the suffix. Names come back in readdir order, unsorted.
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

std::string writeFakeSystemctl(const std::string& folder)
{
    std::string path = folder + "/systemctl";
    // With the states "activating" and "active", the first show prints activating and drops it,
    // and later ones print active. wc -l counts newlines, so the last state needs a trailing
    // newline too.
    writeFile(path,
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")\"\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "case \"$1\" in\n"
              "show)\n"
              "  if [ -s \"$d/states\" ]; then\n"
              "    head -n 1 \"$d/states\"\n"
              "    if [ \"$(wc -l < \"$d/states\")\" -gt 1 ]; then\n"
              "      tail -n +2 \"$d/states\" > \"$d/states.tmp\" && mv \"$d/states.tmp\" \"$d/states\"\n"
              "    fi\n"
              "  else\n"
              "    echo inactive\n"
              "  fi ;;\n"
              "*)\n"
              "  if [ -f \"$d/fail_$1\" ]; then exit 1; fi ;;\n"
              "esac\n"
              "exit 0\n",
              0755);
    return path;
}

Child startChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment, const std::string& folder,
                 const std::vector<std::string>& unsetEnvironment)
{
    static int counter = 0;
    Child child;
    ++counter;
    child.out = folder + "/child" + std::to_string(counter) + ".out";
    child.err = folder + "/child" + std::to_string(counter) + ".err";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // Inherited entries that the caller overrides are dropped, so no name occurs twice. A name
        // in both environment and unsetEnvironment ends up set, because the overrides are appended
        // afterwards.
        bool drop = environment.count(key) > 0;
        for (const std::string& u : unsetEnvironment)
            drop = drop || key == u;
        if (!drop)
            env.push_back(entry);
    }
    for (const auto& [k, v] : environment)
        env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so env must not change until posix_spawn has
    // returned.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = args;
    argStore.insert(argStore.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec. An empty mask and default actions keep the test
    // runner's own signal state out of the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return child;
}

int waitChild(const Child& child, int timeoutMs)
{
    // A failed start leaves pid at -1, and kill with -1 would signal every process the user may
    // signal.
    if (child.pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        // A child ended by SIGKILL, signal 9, gives 137.
        if (r == child.pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitForText(const std::string& path, const std::string& text, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {
std::mutex g_logMutex;
std::string g_log;
void sink(const char* line, size_t length)
{
    // The sink runs on whichever thread writes the log line, hence the lock.
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.append(line, length);
}
}  // namespace

void captureLog()
{
    setLogDebuggerSink(sink);
}

std::string capturedLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

void clearCapturedLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

}  // namespace shelltest
