// File access of the configuration document: reading lines and replacing the file atomically.
#pragma once

#include <string>
#include <vector>

enum class ConfReadResult {
    Read,           // the file was read
    Missing,        // there is no such file
    Unreadable,     // it exists but cannot be opened or read; error holds errno
};

// Reads the whole file and splits it into lines at LF; each line loses its trailing CR and LF characters.
// A last line without LF counts as a line.
ConfReadResult confReadLines(const char* fileName, std::vector<std::string>& lines, int& error);

// Replaces the file with text: writes a temporary file in the same folder with mode 0600, flushes it to
// disk and renames it over the file. On failure the file is untouched, the temporary file is removed and
// error holds errno.
bool confWriteFileAtomically(const char* fileName, const std::string& text, int& error);
