// Running a helper program (systemctl) through posix_spawn with an argument vector: no shell is
// involved, so no argument can change what is run.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs program (a path, not looked up in PATH) with args as argv (args[0] included), standard input on
// /dev/null, standard error inherited, standard output captured into output when it is not null.
// The child starts with no blocked signals. Returns 0 when the program ran, with exitStatus its exit
// code (128 + signal when it was killed), or an errno value when it could not be started.
int runProgram(const std::string& program, const std::vector<std::string>& args, int* exitStatus,
               std::string* output);

}  // namespace platform

namespace platform {

// Starts program with args in a new session, standard streams on /dev/null, and does not wait for it
// (a detached copy of the service). Returns 0 or an errno value.
int startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
