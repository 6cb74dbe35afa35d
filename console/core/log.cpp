#include "console/core/log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "console/core/format.h"

std::atomic<int> g_logLevel{1};
std::atomic<unsigned> g_logMask{kLogMaskOpen};

namespace {

std::atomic<int> g_logFd{1};
std::atomic<int> g_debugFd{2};

constexpr const char* kPrefixes[] = {"error: ", "func: ", "debug: ", "P: ", "GUI: ", "App: ", "Doc: "};

// One write of the whole text; a short write goes on, an interrupted one is repeated.
void writeAll(int fd, const std::string& text) {
    if (fd < 0) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

const char* LogCategoryPrefix(LogCategory category) {
    auto index = static_cast<std::size_t>(category);
    return index < std::size(kPrefixes) ? kPrefixes[index] : "";
}

void SetLogDescriptors(int logFd, int debugFd) {
    g_logFd.store(logFd);
    g_debugFd.store(debugFd);
}

CLogLine& CLogLine::Begin(LogCategory category) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    m_stream.Reset(new std::string(Format("%02d:%02d:%02d:%03d (%d) %s", utc.tm_hour, utc.tm_min, utc.tm_sec,
                                          static_cast<int>(now.tv_usec / 1000),
                                          static_cast<int>(::syscall(SYS_gettid)),
                                          LogCategoryPrefix(category))));
    return *this;
}

CLogLine& CLogLine::Printf(const char* format, ...) {
    if (!m_stream) m_stream.Reset(new std::string);
    va_list args;
    va_start(args, format);
    m_stream->append(FormatV(format, args));
    va_end(args);
    return *this;
}

void CLogLine::Flush() {
    std::string text = Text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text.push_back('\n');
    writeAll(g_logFd.load(), text);
    writeAll(g_debugFd.load(), text);
}

std::string CLogLine::Text() const { return m_stream ? *m_stream : std::string(); }
