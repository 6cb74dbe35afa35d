#include "console/language/languagepack.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <pugixml.hpp>
#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stream.h>
#include <wx/xrc/xmlres.h>

#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"

namespace {

struct PackCursor {
    std::string file;  // inside the archive
    int x = 0;
    int y = 0;
};

struct LanguagePack {
    std::string path;
    std::vector<wxString> resourceFiles;  // as loaded into wxXmlResource
    std::map<unsigned, std::string> strings;
    std::map<unsigned, PackCursor> cursors;
};

LanguagePack& CurrentPack() {
    static LanguagePack pack;
    return pack;
}

std::set<unsigned>& MissingStringsLogged() {
    static std::set<unsigned> logged;
    return logged;
}

void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    wxFileSystem::AddHandler(new wxArchiveFSHandler);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    wxXmlResource::Get()->InitAllHandlers();
    installed = true;
}

// A file inside the archive at path, as a location for wxFileSystem.
wxString ArchiveLocation(const std::string& path, const std::string& member) {
    return wxFileSystem::FileNameToURL(wxString::FromUTF8(path)) + "#zip:" + wxString::FromUTF8(member);
}

bool ReadArchiveMember(const std::string& path, const std::string& member, std::string* data) {
    wxLogNull quiet;  // a file that is no archive is reported by the caller, not by a toolkit message box
    wxFileSystem fs;
    std::unique_ptr<wxFSFile> file(fs.OpenFile(ArchiveLocation(path, member), wxFS_READ));
    if (!file || file->GetStream() == nullptr) return false;
    wxInputStream& in = *file->GetStream();
    data->clear();
    char buffer[8192];
    while (true) {
        in.Read(buffer, sizeof buffer);
        const size_t n = in.LastRead();
        if (n == 0) break;
        data->append(buffer, n);
    }
    return in.GetLastError() == wxSTREAM_NO_ERROR || in.GetLastError() == wxSTREAM_EOF;
}

unsigned NumberAttribute(const pugi::xml_node& node, const char* name, bool* ok) {
    const char* text = node.attribute(name).value();
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value > 0xFFFFu) *ok = false;
    return static_cast<unsigned>(value);
}

// Reads pack.xml into pack; false with the reason in *error.
bool ReadManifest(const std::string& path, LanguagePack* pack, std::string* error) {
    std::string text;
    if (!ReadArchiveMember(path, "pack.xml", &text)) {
        *error = Format("'%s' is not a language pack: it has no readable pack.xml", path.c_str());
        return false;
    }
    pugi::xml_document manifest;
    const pugi::xml_parse_result parsed = manifest.load_buffer(text.data(), text.size());
    if (!parsed) {
        *error = Format("'%s': pack.xml at offset %td: %s", path.c_str(), parsed.offset, parsed.description());
        return false;
    }
    bool ok = true;
    for (pugi::xml_node s : manifest.child("pack").child("strings").children("string"))
        pack->strings[NumberAttribute(s, "id", &ok)] = s.text().get();
    for (pugi::xml_node c : manifest.child("pack").child("cursors").children("cursor")) {
        PackCursor cursor{c.attribute("file").value(), 0, 0};
        cursor.x = static_cast<int>(NumberAttribute(c, "x", &ok));
        cursor.y = static_cast<int>(NumberAttribute(c, "y", &ok));
        pack->cursors[NumberAttribute(c, "id", &ok)] = cursor;
    }
    if (!ok) {
        *error = Format("'%s': pack.xml has an identifier or hot spot that is not a number", path.c_str());
        return false;
    }
    return true;
}

// The URLs of the pack's XRC files. They are loaded and unloaded one by one: unloading a whole
// archive by its name leaves its files loaded in this version of the toolkit.
std::vector<wxString> ResourceFiles(const std::string& path) {
    std::vector<wxString> files;
    wxLogNull quiet;
    wxFileSystem fs;
    for (wxString found = fs.FindFirst(ArchiveLocation(path, "*.xrc"), wxFILE); !found.empty(); found = fs.FindNext())
        files.push_back(found);
    return files;
}

void UnloadResources(const std::vector<wxString>& files) {
    for (const wxString& file : files) wxXmlResource::Get()->Unload(file);
}

wxString ResourceName(unsigned id) { return wxString::Format("%u", id); }

}  // namespace

bool LoadLanguagePack(const std::string& path, std::string* error) {
    InstallHandlers();
    struct stat st {};
    int failure = 0;
    if (stat(path.c_str(), &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (failure != 0) {
        const CSysError reason(static_cast<std::uint32_t>(failure));
        std::string text = reason.GetMessage(false);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        *error = Format("'%s': %s", path.c_str(), text.c_str());
        return false;
    }
    LanguagePack pack;
    pack.path = path;
    if (!ReadManifest(path, &pack, error)) return false;

    pack.resourceFiles = ResourceFiles(path);
    if (pack.resourceFiles.empty()) {
        *error = Format("'%s' is not a language pack: it holds no resources", path.c_str());
        return false;
    }

    LanguagePack& current = CurrentPack();
    // The same file again: its resources go first, else they would be found twice.
    if (!current.path.empty() && current.path == path) {
        UnloadResources(current.resourceFiles);
        current = LanguagePack();
    }
    for (const wxString& file : pack.resourceFiles) {
        if (!wxXmlResource::Get()->Load(file)) {
            UnloadResources(pack.resourceFiles);
            *error = Format("'%s': its resources could not be loaded", path.c_str());
            return false;
        }
    }
    UnloadResources(current.resourceFiles);
    current = std::move(pack);
    MissingStringsLogged().clear();
    return true;
}

std::string LoadedLanguagePack() { return CurrentPack().path; }

std::string LoadPackString(unsigned id) {
    const LanguagePack& pack = CurrentPack();
    const auto found = pack.strings.find(id);
    if (found != pack.strings.end()) return found->second;
    if (MissingStringsLogged().insert(id).second)
        CONSOLE_LOG(0, kLogError, "String resource %u is missing from the language pack '%s'.", id, pack.path.c_str());
    return {};
}

wxCursor LoadPackCursor(unsigned id) {
    const LanguagePack& pack = CurrentPack();
    const auto found = pack.cursors.find(id);
    std::string data;
    if (found == pack.cursors.end() || !ReadArchiveMember(pack.path, found->second.file, &data)) {
        CONSOLE_LOG(0, kLogError, "Cursor resource %u is missing from the language pack '%s'.", id, pack.path.c_str());
        return wxNullCursor;
    }
    wxMemoryInputStream in(data.data(), data.size());
    wxImage image(in, wxBITMAP_TYPE_PNG);
    if (!image.IsOk()) {
        CONSOLE_LOG(0, kLogError, "Cursor resource %u of the language pack '%s' is no picture.", id, pack.path.c_str());
        return wxNullCursor;
    }
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, found->second.x);
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, found->second.y);
    return wxCursor(image);
}

wxBitmap LoadPackBitmap(unsigned id) { return wxXmlResource::Get()->LoadBitmap(ResourceName(id)); }

wxIcon LoadPackIcon(unsigned id) { return wxXmlResource::Get()->LoadIcon(ResourceName(id)); }

wxIcon LoadPackIcon(unsigned id, int size) {
    if (size == 32) return LoadPackIcon(id);
    return wxXmlResource::Get()->LoadIcon(wxString::Format("%u-%d", id, size));
}
