// The program file and the folder it lies in (the program folder holds the plug-ins, logs and dumps).
#pragma once

#include <string>

namespace platform {

// The program's full path from /proc/self/exe; empty (errno kept) when it cannot be read.
std::string programPath();
// Everything up to and including the last '/' of the program path; "./" when the path is unknown.
std::string programFolder();

}  // namespace platform
