// The configuration commands addplugin, add and allow (their handlers in the configuration's dispatch
// point), the copy of configuration variables into the server's settings, and the loading of the
// configuration document at start-up.
#pragma once

#include <cstdint>

#include "text.h"

class ConfCommand;
class ConfDocument;
class iScsiServer;

// Registers the three command handlers and the variable listener (before any configuration is applied).
void registerConfCommands();

// Copies the configuration variables the engine reads into the server's settings.
void copyConfSettings(iScsiServer* server);

// True when the command's line, as the document would save it, reads back as the same command within
// the parsed line length; otherwise message says why.
bool commandWritesBack(const ConfCommand& command, String& message);
// The same for a variable line "name = value".
bool variableWritesBack(const char* name, const char* value, String& message);
