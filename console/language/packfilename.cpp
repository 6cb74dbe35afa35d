#include "console/language/packfilename.h"

#include <cctype>
#include <strings.h>

#include "console/core/format.h"

std::string LanguagePackFileName(std::uint16_t id) { return Format("lang%04X.xrs", static_cast<unsigned>(id)); }

bool ParseLanguagePackFileName(const std::string& name, std::uint16_t* id) {
    // "lang" + 4 digits + ".xrs"
    if (name.size() != 12 || strncasecmp(name.c_str(), "lang", 4) != 0 || strcasecmp(name.c_str() + 8, ".xrs") != 0)
        return false;
    unsigned value = 0;
    for (std::size_t i = 4; i < 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isxdigit(c)) return false;
        value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *id = static_cast<std::uint16_t>(value);
    return true;
}
