// The texts of the control commands, as the service's tokenizer reads them.
#pragma once

#include <string>

// A word as the service's tokenizer reads it back: bare when it reads back as itself, else between
// double quotation marks, or single ones when it holds a double one. False when nothing can carry it
// (both kinds of marks, or a carriage return or line feed, which end the line).
bool QuoteControlWord(const std::string& word, std::string& quoted);

// "login", then the user name and, with a user name, the password, each quoted as needed, then '\n'.
// False (text empty) when either cannot be carried.
bool LoginCommandText(const std::string& userName, const std::string& password, std::string& text);
