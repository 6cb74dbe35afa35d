// Helpers of the shell's tests: temporary folders, a fake systemctl, child processes and log capture.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shelltest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
bool fileExists(const std::string& path);
std::vector<std::string> listFiles(const std::string& folder, const std::string& suffix);

// A fake systemctl in folder: every call appends its arguments as one line to folder/calls; "show"
// prints the first line of folder/states (the last line stays), or "inactive"; another verb fails with
// exit code 1 when folder/fail_<verb> exists.
std::string writeFakeSystemctl(const std::string& folder);

// A child process with its output in files.
struct Child {
    pid_t pid = -1;
    std::string out, err;  // file paths
};
Child startChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment, const std::string& folder,
                 const std::vector<std::string>& unsetEnvironment = {});
// Exit code, or 128 + signal; kills the child and returns -1 after timeoutMs.
int waitChild(const Child& child, int timeoutMs);
// Polls file until it contains text (bounded by timeoutMs).
bool waitForText(const std::string& path, const std::string& text, int timeoutMs);

// Log lines written through the debugger output, for in-process tests.
void captureLog();
std::string capturedLog();
void clearCapturedLog();

}  // namespace shelltest
