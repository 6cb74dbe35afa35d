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

class ConfTempDir {
public:
    ConfTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "conf_test.XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made)
            m_path = made;
    }
    ~ConfTempDir()
    {
        std::error_code ec;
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

// Sends descriptor 2 into a temporary file for its lifetime; text() returns what was written so far.
class ConfStderrCapture {
public:
    ConfStderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        if (m_file)
            ::dup2(::fileno(m_file), 2);
    }
    ~ConfStderrCapture() { restore(); }
    ConfStderrCapture(const ConfStderrCapture&) = delete;
    ConfStderrCapture& operator=(const ConfStderrCapture&) = delete;

    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        if (!m_file)
            return out;
        char buffer[4096];
        off_t end = ::lseek(::fileno(m_file), 0, SEEK_CUR);
        for (off_t at = 0; at < end;) {
            ssize_t n = ::pread(::fileno(m_file), buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            out.append(buffer, size_t(n));
            at += n;
        }
        return out;
    }

    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

private:
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};
