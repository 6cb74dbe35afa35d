// How the image-file disk's I/O and discovery layers report: the plug-in passes a sink that
// writes to its log with the framework's prefixes.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace pellmar {

enum class LogKind { Error, Notice, Detail };

// kind, the operation that reports (such as "Pellmar_Create"), the formatted message.
using LogSink = std::function<void(LogKind, const char* operation, const std::string& text)>;

// printf-style formatting into a string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pellmar
