// The plug-in's log: lines on standard error that begin with the module word and a prefix of the kind
// of line, the calling thread's id and the name of the operation that writes it.
//
//   error  "<Module>[%x] *ERROR* %s: "   level >= 0
//   notice "<Module>[%x] *%s: "          level >= 2
//   detail "<Module>[%x]  %s: "          level >= 3
//   entry  "<Module>[%x]->%s >>\n"       level >= 3
//   exit   "<Module>[%x]<-%s << Return (0x%x)\n" or "<Module>[%x]<-%s <<\n"   level >= 3
//
// The prefix and the message are two writes, so lines of two threads can interleave. A negative level
// silences even errors.
#pragma once

#include <cstdint>

// The module word that starts every line ("Sundrel", "Pellmar", "Caskell"). Kept by pointer.
void Log_SetModule(const char* module);
const char* Log_Module();

// 3 until the plug-in's initialisation sets it.
void Log_SetLevel(int level);
int Log_Level();

// Where lines go; standard error (2) by default. Tests point it at a pipe or file.
void Log_SetDescriptor(int fd);

// Formats into a 4096-byte buffer (bounded) and writes the result with one write; a text that does not
// fit is written as the full 4096 bytes. No line end is added.
void Log_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log_Error(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log_Notice(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log_Detail(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log_Enter(const char* operation);
void Log_Exit(const char* operation, int32_t status);
void Log_ExitVoid(const char* operation);
