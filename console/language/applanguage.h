// The console's language: which language packs the program folder holds, which one is loaded at
// start-up (the saved choice, else US English, else the first by display name), and the choice
// kept in the options document ("/options/lang", attribute "id"). User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "console/language/languagepack.h"

class COptionsDocument;

constexpr std::uint16_t kLanguageUsEnglish = 0x0409;

struct LanguageEntry {
    std::uint16_t id;
    std::string path;  // the pack file as the listing found it
};
// Display name -> entry, ordered by the names' character codes.
using LanguageMap = std::map<std::string, LanguageEntry>;

class CAppLanguage {
public:
    // Loads the pack at path and makes it current; false with the reason in *error.
    using PackLoader = std::function<bool(const std::string& path, std::string* error)>;

    // programFolder: where the packs are (a trailing '/' is added). options must outlive this object.
    CAppLanguage(std::string programFolder, COptionsDocument& options, PackLoader loader = LoadLanguagePack);

    // m_wLangId := the saved choice; 0x0409 when none is saved or it cannot be read.
    void LoadCurrentLanguage();
    // Writes m_wLangId into the options document; a failure is only logged.
    void SaveCurrentLanguage();
    // Loads the pack of language id and makes it current; m_wLangId := id, and the choice is saved.
    // Throws CMsgError "Can't load language dll." with the reason inside.
    void LoadLanguage(std::uint16_t id);
    // Loads the saved language, else US English, else the first language of EnumLanguages. With no
    // pack in the folder nothing is loaded and nothing is thrown; when every choice fails, throws
    // CMsgError "Can't load appropriate language dll.".
    void ChooseLanguage();
    // The packs of the program folder by display name. A file of a language without a display name
    // is skipped (logged); of two packs with one display name, the first by file name is kept.
    // Callers with a window show the busy cursor around it.
    LanguageMap EnumLanguages() const;
    // The display name of language id (see languagename.h); throws CSysError when there is none.
    static std::string GetLanguageName(std::uint16_t id);

    std::string m_strDir;
    std::uint16_t m_wLangId = 0;

private:
    struct PackFile {
        std::uint16_t id;
        std::string path;
    };
    // Every file of the folder whose name is a pack's, in order of their names.
    std::vector<PackFile> ListPackFiles() const;

    COptionsDocument& m_options;
    PackLoader m_loader;
};
