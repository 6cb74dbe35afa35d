#include "console/language/languagename.h"

#include <cerrno>

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include "console/core/error.h"
#include "console/core/log.h"

namespace {

// Names longer than this are refused, as the system's locale query refuses them.
constexpr int32_t kMaxNameUnits = 256;

[[noreturn]] void FailLanguage(std::uint16_t id) {
    CONSOLE_LOG(0, kLogError, "Failed to get locale information for language 0x%04x", static_cast<unsigned>(id));
    ThrowSysError(EINVAL);
}

}  // namespace

std::string GetLanguageDisplayName(std::uint16_t id) {
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t localeLength = uloc_getLocaleForLCID(id, locale, sizeof locale, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || localeLength <= 0) FailLanguage(id);

    UChar name[kMaxNameUnits];
    status = U_ZERO_ERROR;
    const int32_t nameLength = uloc_getDisplayName(locale, nullptr, name, kMaxNameUnits, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || nameLength <= 0) FailLanguage(id);

    char text[kMaxNameUnits * 3 + 1];
    int32_t textLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(text, sizeof text, &textLength, name, nameLength, &status);
    if (U_FAILURE(status)) FailLanguage(id);
    return std::string(text, static_cast<std::size_t>(textLength));
}
