// Where the console keeps its files, and the options document's file.
//
// The options are one file, "$XDG_CONFIG_HOME/Kelvor Brannick Software/Vantrell/Options/UI"
// ($XDG_CONFIG_HOME defaults to ~/.config), read whole whatever its size, and replaced atomically with
// mode 0600 (temporary file in the same folder, fsync, rename): a failed save leaves the previous file
// as it was. The console's own files (its log, fetched service logs) live in its state folder
// "$XDG_STATE_HOME/Vantrell/" ($XDG_STATE_HOME defaults to ~/.local/state).
#pragma once

#include <string>

class COptionsDocument;

// The options file's full path.
std::string OptionsFilePath();
// The state folder, ending in '/'; created (mode 0700) when missing. Empty when it cannot be had.
std::string ConsoleStateFolder();

enum class OptionsSource {
    File,      // the stored document was read
    Missing,   // no stored document: the default document
    SetAside,  // the stored document could not be used and was renamed to "UI.bad": the default document
};

// Reads the options file into document; on any failure to use it the default document is loaded
// instead, a stored file that exists is first renamed to "UI.bad" beside it (replacing an older one),
// and the reason is logged. Throws CComError only when the default document itself cannot be made.
OptionsSource LoadOptionsFile(COptionsDocument& document, const std::string& path);

// Writes the document to path atomically with mode 0600, creating the folders (0700). Throws
// CMsgError "Saving of options XML failed." with the system error inside; the old file is then kept.
void SaveOptionsFile(const COptionsDocument& document, const std::string& path);
