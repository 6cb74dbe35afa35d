// Splits one line of the configuration file or of the control protocol into tokens.
//
// A line holds section headers ("[name]"), words (bare, or quoted in "..." or '...' without escapes),
// options ("-name:value") and variables ("name = value"); '#' starts a comment that runs to the end of
// the line. Every token but TOKEN_END moves the position forward, so a loop over nextToken() ends.
//
// A tokenizer is used by one thread at a time; it owns a copy of its line.
#pragma once

#include <cstdint>

#include "text.h"

enum ConfToken : int32_t {
    TOKEN_SECTION = 0,          // '[', a word and ']'; the word is returned
    TOKEN_WORD = 1,             // a bare or quoted word
    TOKEN_OPTION_NAME = 2,      // '-' and a run of letters and digits (possibly empty)
    TOKEN_OPTION_VALUE = 3,     // ':' and the word directly after it
    TOKEN_VARIABLE_NAME = 4,    // a word followed, after optional blanks, by '=' (not consumed)
    TOKEN_VARIABLE_VALUE = 5,   // '=', optional blanks and a word
    TOKEN_END = 6,              // nothing is left but blanks and a comment
    TOKEN_ERROR = 7,            // unterminated quotation, ':' or '=' without a word, '[' without ']'
};

class ConfTokenizer {
public:
    explicit ConfTokenizer(const char* line);
    ConfTokenizer(const ConfTokenizer&) = delete;
    ConfTokenizer& operator=(const ConfTokenizer&) = delete;

    // Reads the next token; its text (the word, the option name or value, the section name) goes to
    // text, which is cleared for tokens without one. TOKEN_ERROR moves the position to the end.
    ConfToken nextToken(String& text);

    // Reads a word at the current position: a quoted one up to its closing mark, else a bare one up to
    // white space, ']' or the end. False (position at the end) when the line ends first or a quotation
    // is not closed.
    bool readWord(String& word);
    // Skips blanks, tabs, CR, LF and a comment.
    void skipSpaces();

    int32_t position() const { return m_position; }
    void setPosition(int32_t position);
    // Where the last token began, before its leading blanks; set the position back to it to read the
    // token again.
    int32_t tokenStart() const { return m_tokenStart; }
    void rewind() { m_position = m_tokenStart; }
    // The line from the current position to its end.
    const char* rest() const { return m_line.text() + m_position; }
    const String& line() const { return m_line; }
    int32_t length() const { return m_length; }

private:
    bool atEnd() const { return m_position >= m_length; }
    char peek() const { return m_line.text()[m_position]; }

    String m_line;
    int32_t m_length = 0;
    int32_t m_position = 0;
    int32_t m_tokenStart = 0;
};

// Where a written word stands, which decides when it may go without quotation marks.
enum class ConfWordPlace {
    Value,      // an argument, option or variable value: always quoted
    Name,       // a command or variable name at the start of a line: bare when it reads back bare
    Section,    // the name between '[' and ']': bare when it reads back bare
};

// How a word must be written so that the tokenizer reads it back as the same single word: bare where the
// place allows it, else in double quotation marks, else (it holds a '"') in single ones. A word that
// needs quoting and holds both marks cannot be written; that gives false.
bool confQuoteWord(const char* word, ConfWordPlace place, String& written);
// True when the word holds both quotation marks, which no quoted form reads back.
bool confWordNeedsBothQuotes(const char* word);
