// Helpers of the configuration tests: a temporary folder and a capture of descriptor 2 (the log).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stderr_capture.h"

// Owns one freshly made directory for the lifetime of the object and deletes it with its contents
// at the end. Copying is deleted because two owners would remove the same tree.
class ConfTempDir {
public:
    ConfTempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string. If
        // it returns null, m_path stays empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "conf_test.XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made)
            m_path = made;
    }
    ~ConfTempDir()
    {
        std::error_code ec;
        // Owner rights come back first, since a test may have taken them away and remove_all could
        // then not empty the directory. The error_code overloads keep the destructor from
        // throwing.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    ConfTempDir(const ConfTempDir&) = delete;
    ConfTempDir& operator=(const ConfTempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void confWriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string confReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using ConfStderrCapture = StderrCapture;
