// Display names of languages, from ICU.
#pragma once

#include <cstdint>
#include <string>

// The display name of a Windows language identifier (LCID) in the default locale, UTF-8: 0x0409
// gives "English (United States)" in an English locale. An identifier ICU does not know is logged as
// "Failed to get locale information for language 0x%04x" and throws CSysError (EINVAL).
std::string GetLanguageDisplayName(std::uint16_t id);
