// Names of language pack files: "lang" and the language identifier in four hexadecimal digits,
// then ".xrs", in the program folder.
#pragma once

#include <cstdint>
#include <string>

// The name a pack of language id is built under: "lang%04X.xrs".
std::string LanguagePackFileName(std::uint16_t id);
// True when name (a file name, no folder) is "lang", four hexadecimal digits and ".xrs", without
// regard to case; *id is then the language identifier the digits give.
bool ParseLanguagePackFileName(const std::string& name, std::uint16_t* id);
