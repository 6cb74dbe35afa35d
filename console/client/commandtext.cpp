#include "console/client/commandtext.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A bare word reads back whole unless it holds a blank or ']', or begins like a quoted word, an
// option (-x, :x), a value (=x), a section ([x]) or a comment (#).
bool ReadsBackBare(const std::string& word) {
    if (word.empty()) return false;
    char first = word[0];
    if (first == '"' || first == '\'' || first == '-' || first == ':' || first == '=' || first == '[' ||
        first == '#')
        return false;
    for (char c : word)
        if (IsBlank(c) || c == ']') return false;
    return true;
}

}  // namespace

bool QuoteControlWord(const std::string& word, std::string& quoted) {
    quoted.clear();
    bool hasDouble = word.find('"') != std::string::npos;
    bool hasSingle = word.find('\'') != std::string::npos;
    if ((hasDouble && hasSingle) || word.find_first_of("\r\n") != std::string::npos) return false;
    if (ReadsBackBare(word)) {
        quoted = word;
        return true;
    }
    char mark = hasDouble ? '\'' : '"';
    quoted = mark + word + mark;
    return true;
}

bool LoginCommandText(const std::string& userName, const std::string& password, std::string& text) {
    text = "login";
    std::string quoted;
    if (!userName.empty()) {
        if (!QuoteControlWord(userName, quoted)) return text.clear(), false;
        text += ' ' + quoted;
        if (!password.empty()) {
            if (!QuoteControlWord(password, quoted)) return text.clear(), false;
            text += ' ' + quoted;
        }
    }
    text += '\n';
    return true;
}
