// Test helper: sends descriptor 2 (where the log writes) into a temporary file while it lives.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

// text() returns everything written so far, take() what came since the last take().
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        if (m_file)
            ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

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

    // What was written since the last take() (or since the start).
    std::string take()
    {
        std::string all = text();
        std::string fresh = all.substr(std::min(m_taken, all.size()));
        m_taken = all.size();
        return fresh;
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
    size_t m_taken = 0;
};
