// Tests: the console's log lines go to a temporary file while the object lives (a file, so a test
// that logs much never blocks as it would on a pipe); the level and mask are set for the capture and
// restored afterwards.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "console/core/log.h"

class ConsoleLogCapture {
public:
    explicit ConsoleLogCapture(int level = 3, unsigned mask = 0x7F)
        : m_fd(::memfd_create("console-log", MFD_CLOEXEC)), m_level(g_logLevel.load()), m_mask(g_logMask.load()) {
        SetLogDescriptors(m_fd, -1);
        g_logLevel = level;
        g_logMask = mask;
    }
    ~ConsoleLogCapture() {
        SetLogDescriptors(1, 2);
        g_logLevel = m_level;
        g_logMask = m_mask;
        if (m_fd >= 0) ::close(m_fd);
    }
    ConsoleLogCapture(const ConsoleLogCapture&) = delete;
    ConsoleLogCapture& operator=(const ConsoleLogCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string all;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = ::pread(m_fd, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return all;
    }

private:
    int m_fd;
    int m_level;
    unsigned m_mask;
};
