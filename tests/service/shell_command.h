// Runs a tool of the end-to-end tests (iscsi-inq, the FAT tools, tamrick, ...) through the shell.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vantrell::test {

struct Output {
    int status = -1;
    std::string text;
};

// Runs a shell command line (arguments quoted by the caller); standard output and error together.
inline Output run(const std::string& command)
{
    Output out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.text.append(buffer, n);
    int raw = pclose(p);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// text in single quotes, one shell word as long as text holds no single quote.
inline std::string shellWord(const std::string& text) { return "'" + text + "'"; }

}  // namespace vantrell::test
