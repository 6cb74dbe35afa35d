// The console's log: one line at a time, with a time, thread and category prefix, written to the log
// file (descriptor 1 of the program, see logsettings.h) and to the debugger output (standard error).
//
// A call site tests its level and category first and builds the line only then (CONSOLE_LOG does
// both); text from outside is always an argument of a format such as "%s", never the format itself.
#pragma once

#include <atomic>
#include <string>

#include "console/core/countedref.h"

enum LogCategory : int {
    kLogError = 0,     // "error: "  failures
    kLogFunc = 1,      // "func: "   entry into an operation
    kLogDebug = 2,     // "debug: "
    kLogProtocol = 3,  // "P: "      the control connection and its commands
    kLogGui = 4,       // "GUI: "    user-interface actions
    kLogApp = 5,       // "App: "    application start, exit, language
    kLogDoc = 6,       // "Doc: "    loading and changing the tree model
};

// The mask while the log file is open: categories 0, 3, 4, 5 and 6.
constexpr unsigned kLogMaskOpen = 0x79;

// Verbosity 0 to 3 (a line of level L is written when the level is L or more) and the category mask.
// Written on the user-interface thread; read by every log call site, worker threads included.
extern std::atomic<int> g_logLevel;
extern std::atomic<unsigned> g_logMask;

inline bool LogWanted(int level, LogCategory category) {
    return g_logLevel.load(std::memory_order_relaxed) >= level &&
           ((g_logMask.load(std::memory_order_relaxed) >> category) & 1u) != 0;
}

// The prefix text of a category ("error: ", "P: ", ...).
const char* LogCategoryPrefix(LogCategory category);

// One log line under construction. Copies share the line and append to it.
class CLogLine {
public:
    // Starts a new line: "%02d:%02d:%02d:%03d (%d) %s" with the UTC time, the thread id and the
    // category's prefix.
    CLogLine& Begin(LogCategory category);
    // Appends formatted text (at most 4096 bytes per call).
    CLogLine& Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the line: its trailing line feeds replaced by exactly one, in one write to the log
    // descriptor and one to standard error. The line is kept (Text() still returns it).
    void Flush();
    std::string Text() const;

private:
    CCountedRef<std::string> m_stream;
};

// Test hook: where Flush writes. Defaults: the log descriptor 1, the debugger output 2; -1 writes nowhere.
void SetLogDescriptors(int logFd, int debugFd);

#define CONSOLE_LOG(level, category, ...)                                  \
    do {                                                                   \
        if (LogWanted((level), (category)))                                \
            CLogLine().Begin(category).Printf(__VA_ARGS__).Flush();        \
    } while (0)
