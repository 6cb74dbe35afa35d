// System error numbers. The service speaks the Windows error numbers of its texts and results
// (2 file not found, 87 invalid parameter, 10048 address in use, ...); errno values are mapped to them
// once, here. formatSystemError knows both: a Windows number from the table, and an errno value that
// has no Windows twin (kept as errnoCode(e)).
#pragma once

#include <string>

namespace platform {

// Marks an errno value that has no Windows number of its own.
constexpr int kErrnoBase = 0x20000000;
constexpr int errnoCode(int e) { return kErrnoBase | e; }
// True for a number made by errnoCode.
constexpr bool isErrnoCode(int code) { return code >= kErrnoBase && code < 2 * kErrnoBase; }

// The Windows error number for an errno value of a file or general call.
int windowsError(int errnoValue);
// The Windows socket error number (100xx) for an errno value of a socket call.
int socketError(int errnoValue);
// The system's text for a number: carriage returns removed, trailing blanks cut, " (code: %d)"
// appended; "An unknown system error occurred (code: %d)." when there is no text.
std::string formatSystemError(int code);

}  // namespace platform
