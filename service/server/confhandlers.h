// The one dispatch point of configuration commands: a registry of handlers keyed by the command word
// ("addplugin", "add", "allow"). The modules that implement the commands register their handlers at
// start-up, before the configuration is loaded; a word without a handler is an invalid command.
//
// Handlers run under the server lock. A handler fills the command's result pairs, result message and
// applied object, sets message and returns 0 (done), 1 (syntax) or 2 (rejected); ConfCommand::apply
// clears the pending flag and logs the message.
#pragma once

#include <cstdint>

#include "text.h"

class ConfCommand;
class iScsiServer;

using ConfCommandHandler = int32_t (*)(iScsiServer* server, ConfCommand& command, String& message);

// Registers (or replaces, or with a null handler removes) the handler of a command word (exact match).
void confSetCommandHandler(const char* word, ConfCommandHandler handler);
// The handler of the word, or none.
ConfCommandHandler confFindCommandHandler(const char* word);

// Called after a variable was applied with success, so the modules that keep copies of the values
// (the server's settings) take the new one. name is the variable's name.
using ConfVariableListener = void (*)(iScsiServer* server, const char* name);
void confSetVariableListener(ConfVariableListener listener);
ConfVariableListener confVariableListener();
