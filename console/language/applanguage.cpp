#include "console/language/applanguage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"
#include "console/language/languagename.h"
#include "console/language/packfilename.h"
#include "console/options/optionsdocument.h"

CAppLanguage::CAppLanguage(std::string programFolder, COptionsDocument& options, PackLoader loader)
    : m_strDir(std::move(programFolder)), m_options(options), m_loader(std::move(loader)) {
    if (m_strDir.empty())
        CONSOLE_LOG(0, kLogError, "Can't get module filename");
    else if (m_strDir.back() != '/')
        m_strDir += '/';
}

void CAppLanguage::LoadCurrentLanguage() {
    try {
        const pugi::xml_node lang = SelectElement(m_options, "/options/lang");
        m_wLangId = lang ? static_cast<std::uint16_t>(ParseInteger(GetXmlAttribute(lang, "id"))) : kLanguageUsEnglish;
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(0, kLogError, "Can't load current language");
        m_wLangId = kLanguageUsEnglish;
    }
}

void CAppLanguage::SaveCurrentLanguage() {
    try {
        const pugi::xml_node lang = GetOrCreateElement(m_options.DocumentElement(), "lang");
        SetXmlAttribute(lang, "id", Format("0x%04x", static_cast<unsigned>(m_wLangId)));
    } catch (CError* e) {
        CErrorPtr error(e);
        CONSOLE_LOG(0, kLogError, "Can't save current language");
    }
}

std::vector<CAppLanguage::PackFile> CAppLanguage::ListPackFiles() const {
    std::vector<PackFile> files;
    if (m_strDir.empty()) return files;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(m_strDir.c_str()), closedir);
    if (!dir) {
        if (errno == ENOENT) return files;
        ThrowSysError(static_cast<std::uint32_t>(errno));
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        std::uint16_t id = 0;
        if (ParseLanguagePackFileName(entry->d_name, &id)) names.push_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = m_strDir + name;
        struct stat st {};
        std::uint16_t id = 0;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ParseLanguagePackFileName(name, &id))
            files.push_back({id, path});
    }
    return files;
}

LanguageMap CAppLanguage::EnumLanguages() const {
    LanguageMap languages;
    for (const PackFile& file : ListPackFiles()) {
        CONSOLE_LOG(2, kLogApp, "Found language dll: language id: 0x%04x (%s).\r\n", static_cast<unsigned>(file.id),
                    file.path.c_str());
        std::string name;
        try {
            name = GetLanguageName(file.id);
        } catch (CError* e) {
            // One unknown language must not hide the others.
            CErrorPtr error(e);
            CONSOLE_LOG(0, kLogError, "Skipping language pack '%s': language 0x%04x has no display name.",
                        file.path.c_str(), static_cast<unsigned>(file.id));
            continue;
        }
        languages.emplace(std::move(name), LanguageEntry{file.id, file.path});
    }
    return languages;
}

void CAppLanguage::LoadLanguage(std::uint16_t id) {
    try {
        if (m_strDir.empty()) ThrowSysError(ENOENT);
        // The file as the listing finds it (its name's case as on disk), else the name packs are built under.
        std::string path = m_strDir + LanguagePackFileName(id);
        for (const PackFile& file : ListPackFiles()) {
            if (file.id == id) {
                path = file.path;
                break;
            }
        }
        std::string reason;
        if (!m_loader(path, &reason)) ThrowMsgError(reason);
        if (LogWanted(2, kLogApp)) {
            // The line names the language; a language without a display name is named by its number.
            std::string name;
            try {
                name = GetLanguageName(id);
            } catch (CError* e) {
                CErrorPtr error(e);
                name = Format("0x%04x", static_cast<unsigned>(id));
            }
            CONSOLE_LOG(2, kLogApp, "Loaded '%s' resource dll.", name.c_str());
        }
        m_wLangId = id;
        SaveCurrentLanguage();
    } catch (CError* e) {
        CONSOLE_LOG(0, kLogError, "Can't load language dll: %s", e->GetMessage(true).c_str());
        ThrowMsgError("Can't load language dll.", e);
    }
}

void CAppLanguage::ChooseLanguage() {
    try {
        LoadLanguage(m_wLangId);
        return;
    } catch (CError* e) {
        CErrorPtr error(e);
    }
    CONSOLE_LOG(1, kLogApp, "Trying English...");
    try {
        LoadLanguage(kLanguageUsEnglish);
        return;
    } catch (CError* e) {
        CErrorPtr error(e);
    }
    CONSOLE_LOG(1, kLogApp, "Trying first available language...");
    try {
        const LanguageMap languages = EnumLanguages();
        if (!languages.empty()) LoadLanguage(languages.begin()->second.id);
        return;
    } catch (CError* e) {
        CErrorPtr error(e);
    }
    CONSOLE_LOG(0, kLogError, "Can't load appropriate language dll.");
    ThrowMsgError("Can't load appropriate language dll.");
}

std::string CAppLanguage::GetLanguageName(std::uint16_t id) { return GetLanguageDisplayName(id); }
