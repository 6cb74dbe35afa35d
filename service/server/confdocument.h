// The configuration document: the file's lines as sections of elements, applied at start-up and
// changed and saved by control commands. Comments, blank lines and lines that do not parse are kept as
// text and written back unchanged.
//
// The document is read and changed only under the server lock.
#pragma once

#include <cstdint>

#include "confelement.h"
#include "list.h"
#include "text.h"

class iScsiServer;

// Longest part of a line that is parsed; a longer line is parsed from its first this many characters
// and written back whole while its element is unchanged.
constexpr int32_t kConfMaxLineLength = 511;

class ConfDocument {
public:
    explicit ConfDocument(const char* fileName);
    ~ConfDocument();
    ConfDocument(const ConfDocument&) = delete;
    ConfDocument& operator=(const ConfDocument&) = delete;

    // Reads and parses the file, then applies the document. A missing file is logged and leaves the
    // document empty (a later save creates it): true. A file that exists but cannot be read is logged and
    // gives false; nothing is applied and save() refuses to replace the file.
    bool load(iScsiServer* server);
    // The reading and parsing half of load(), without applying.
    bool read();
    // Adds one line (without its line end) to the document.
    void parseLine(const char* line);
    // Replaces the file with the whole document (atomically, mode 0600). False, after an always-line,
    // when the file could not be written or the document was not read from it; the file is then as before.
    bool save();
    // Applies the pending elements: variables of "parameters", then "addplugin" of "plugins", "add" of
    // "devices" and "allow" of "permissions", each in section order.
    void apply(iScsiServer* server);

    // A command of the control protocol that is also a configuration line (add, allow): the whole line is
    // parsed into a new command of the section (found or added) and applied. On success the command stays,
    // its result pairs and message are appended to results and message, and the document is saved (saved
    // tells whether that worked). A line that does not parse or fails to apply leaves the document as it
    // was; message then holds why. Returns 0, or the result code (1 for a parse error).
    int32_t appendCommand(iScsiServer* server, const char* section, const char* line, List& results,
                          String& message, bool& saved);

    ConfSection* findSection(const char* name) const;
    ConfSection* addSection(const char* name);
    // The element, in any section, whose applied object is the given one.
    ConfElement* findByObject(const void* object) const;

    List& sections() { return m_sections; }
    const String& fileName() const { return m_fileName; }
    // The whole document as save() writes it.
    void writeText(std::string& out) const;

private:
    void parseLine(const char* line, const char* wholeLine);
    void applySection(iScsiServer* server, const char* section, const char* command);

    List m_sections;                    // of ConfSection, in file order
    String m_fileName;
    ConfSection* m_current = nullptr;   // the section parseLine appends to
    bool m_unreadable = false;          // the file exists but could not be read: never overwrite it
};
