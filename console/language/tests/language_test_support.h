// Helpers of the language tests: a temporary folder, the log captured, the toolkit's
// base initialised with an assert handler that fails the test, and small language packs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <wx/init.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "console/core/log.h"
#include "console/core/tests/log_capture.h"

namespace language_test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "language_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, ending in '/'.
    std::string path() const { return m_path + "/"; }
    std::string file(const std::string& name) const { return path() + name; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }

private:
    std::string m_path;
};

// Log lines of every level and category are captured while the object lives.
using LogCapture = ConsoleLogCapture;

inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

inline void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg) {
    ADD_FAILURE() << "wx assertion at " << file.utf8_str() << ":" << line << " in " << func.utf8_str() << ": "
                  << cond.utf8_str() << " " << msg.utf8_str();
}

// The toolkit's base, once per test program; a wx assertion fails the running test.
inline void InitToolkit() {
    static wxInitializer initializer;
    ASSERT_TRUE(initializer.IsOk());
    wxSetAssertHandler(FailOnAssert);
}

// Writes a zip archive of the given members (name -> content) to path.
inline bool WriteArchive(const std::string& path, const std::map<std::string, std::string>& members) {
    wxFFileOutputStream file(wxString::FromUTF8(path));
    if (!file.IsOk()) return false;
    wxZipOutputStream zip(file);
    for (const auto& [name, content] : members) {
        zip.PutNextEntry(wxString::FromUTF8(name));
        zip.Write(content.data(), content.size());
    }
    return zip.Close() && file.Close();
}

// Every member of the zip archive at path (name -> content); empty when it cannot be read.
inline std::map<std::string, std::string> ReadArchive(const std::string& path) {
    std::map<std::string, std::string> members;
    wxFFileInputStream file(wxString::FromUTF8(path));
    if (!file.IsOk()) return members;
    wxZipInputStream zip(file);
    while (std::unique_ptr<wxZipEntry> entry{zip.GetNextEntry()}) {
        std::string& data = members[entry->GetName(wxPATH_UNIX).ToStdString()];
        char buffer[8192];
        while (zip.Read(buffer, sizeof buffer).LastRead() > 0) data.append(buffer, zip.LastRead());
    }
    return members;
}

// A small pack: pack.xml with the strings given, and one XRC file with an empty dialog of each id.
inline bool WriteTestPack(const std::string& path, const std::map<unsigned, std::string>& strings,
                          const std::initializer_list<unsigned>& dialogs) {
    std::string manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pack><strings>";
    for (const auto& [id, text] : strings)
        manifest += "<string id=\"" + std::to_string(id) + "\">" + text + "</string>";
    manifest += "</strings><cursors/></pack>\n";
    std::string xrc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">";
    for (unsigned id : dialogs)
        xrc += "<object class=\"wxDialog\" name=\"" + std::to_string(id) + "\"><title>T</title></object>";
    xrc += "</resource>\n";
    return WriteArchive(path, {{"pack.xml", manifest}, {"dialogs.xrc", xrc}});
}

}  // namespace language_test
