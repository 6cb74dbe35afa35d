// formatSystemError for the service's texts: the system's text for a Windows error number (or an errno
// value kept with platform::errnoCode), with " (code: %d)".
#pragma once

#include "platform/syserror.h"
#include "text.h"

String formatSystemError(int code);
// The Windows numbers of errno values: of a file or general call, and of a socket call.
inline int systemErrorFromErrno(int e) { return platform::windowsError(e); }
inline int socketErrorFromErrno(int e) { return platform::socketError(e); }
