// Whether a block device holds a mounted file system, from a mount table in the format of
// /proc/self/mountinfo (the path is injectable for tests).
#pragma once

#include <string>
#include <sys/types.h>

namespace pellmar {

// True when a line of the table names the device number major:minor as its mount source.
bool isDeviceMounted(const std::string& mountInfoPath, unsigned major, unsigned minor);

}  // namespace pellmar
