// The window side of the frame's wait for queued waited commands: a modal wait dialog over parent.
#pragma once

#include <vector>

#include "console/client/controlcommand.h"
#include "console/core/countedref.h"

class wxWindow;
class CServerConnection;

// Waits for count commands of connection (followLast: one, the last queued, with the log's progress)
// and returns them in completion order (an entry is empty when its wait failed); *cancelled tells
// whether the user confirmed a cancel.
std::vector<CCountedRef<CControlCommand>> RunWaitForCommands(wxWindow* parent, CServerConnection& connection,
                                                             int count, bool followLast, bool* cancelled);
