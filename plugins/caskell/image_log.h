// Where the image reader's log lines go. The plug-in routes them to its log; tests collect them.
#pragma once

#include <functional>
#include <string>

namespace caskell {

// Levels of the plug-in log: 0 errors, 2 notices, 3 details.
enum class LogKind { Error = 0, Notice = 2, Detail = 3 };

struct ImageLog {
    // operation: the routine that writes the line ("DvdDisk_ImageOpenMDS"); text: the whole message.
    std::function<void(LogKind kind, const char* operation, const std::string& text)> write;

    void operator()(LogKind kind, const char* operation, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
};

}  // namespace caskell
