/*
 * Cuts a line into typed tokens and, in the other direction, decides how a word must be quoted to
 * survive that cutting. nextToken() skips blanks, picks the token type from the first character
 * and leaves reading the text mostly to readWord(). The two directions depend on each other: a
 * change to what ends or begins a bare word must also be made in readsBackBare(), or saved lines
 * would read back differently.
 */
#include "conftokenizer.h"

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

}  // namespace

ConfTokenizer::ConfTokenizer(const char* line)
    : m_line(line)
{
    m_length = m_line.length();
}

void ConfTokenizer::setPosition(int32_t position)
{
    // Clamped because peek() and rest() index the line without a check of their own.
    if (position < 0)
        position = 0;
    if (position > m_length)
        position = m_length;
    m_position = position;
}

void ConfTokenizer::skipSpaces()
{
    while (!atEnd()) {
        char c = peek();
        // '#' is looked for just here, between tokens, so "a #b" is a word and a comment while
        // "a#b" is a single word.
        if (c == '#') {
            m_position = m_length;
            return;
        }
        if (!isBlank(c))
            return;
        ++m_position;
    }
}

bool ConfTokenizer::readWord(String& word)
{
    word.clear();
    if (atEnd())
        return false;
    const char* text = m_line.text();
    int32_t start = m_position;
    if (isQuote(text[start])) {
        // The search is for the same mark that opened the word, so the other mark is ordinary
        // text: "it's" in double marks gives the four characters it's.
        const char* close = static_cast<const char*>(
            std::memchr(text + start + 1, text[start], size_t(m_length - start - 1)));
        if (!close) {
            m_position = m_length;
            return false;
        }
        int32_t end = int32_t(close - text);
        word.assignBytes(text + start + 1, end - start - 1);
        m_position = end + 1;
        return true;
    }
    int32_t end = start;
    // Stopping at ']' lets "[devices]" end its name without a blank. The word may come out empty,
    // and that still counts as read.
    while (end < m_length && !isBlank(text[end]) && text[end] != ']')
        ++end;
    word.assignBytes(text + start, end - start);
    m_position = end;
    return true;
}

ConfToken ConfTokenizer::nextToken(String& text)
{
    // Taken before the blanks are skipped, so rewind() restores the position exactly as it was
    // before this call.
    m_tokenStart = m_position;
    text.clear();
    skipSpaces();
    if (atEnd())
        return TOKEN_END;

    const char* line = m_line.text();
    char c = peek();
    if (isQuote(c))
        return readWord(text) ? TOKEN_WORD : TOKEN_ERROR;

    if (c == '-') {
        // The dash is consumed even if no letter or digit follows, which keeps the position
        // moving. For "-mode:rw" the name is "mode" and the position rests on ':', where the next
        // call finds the value.
        int32_t start = ++m_position;
        while (!atEnd() && isAlnum(peek()))
            ++m_position;
        text.assignBytes(line + start, m_position - start);
        return TOKEN_OPTION_NAME;
    }

    if (c == ':') {
        ++m_position;
        return readWord(text) ? TOKEN_OPTION_VALUE : TOKEN_ERROR;
    }

    if (c == '=') {
        ++m_position;
        while (!atEnd() && (peek() == ' ' || peek() == '\t'))
            ++m_position;
        return readWord(text) ? TOKEN_VARIABLE_VALUE : TOKEN_ERROR;
    }

    if (c == '[') {
        ++m_position;
        // The ']' must follow the word directly: [a b] is an error because the bare word ends at
        // the blank, while ["a b"] is a section.
        if (readWord(text) && !atEnd() && peek() == ']') {
            ++m_position;
            return TOKEN_SECTION;
        }
        text.clear();
        m_position = m_length;
        return TOKEN_ERROR;
    }

    if (c == ']') {
        // A ']' outside a header would be an empty bare word that never moves on; it is a word of its own.
        ++m_position;
        text.assignText("]");
        return TOKEN_WORD;
    }

    // Blanks, ']' and quotation marks were handled above, so this word has at least one character.
    readWord(text);
    int32_t afterWord = m_position;
    while (!atEnd() && (peek() == ' ' || peek() == '\t'))
        ++m_position;
    if (!atEnd() && peek() == '=')
        return TOKEN_VARIABLE_NAME;
    // The blanks were passed just to look for '='; going back leaves them for the next token, and
    // rest() still shows them.
    m_position = afterWord;
    return TOKEN_WORD;
}

bool confWordNeedsBothQuotes(const char* word)
{
    return word && std::strchr(word, '"') && std::strchr(word, '\'');
}

namespace {

// True when the word, written without marks at its place, reads back as itself.
bool readsBackBare(const char* word, ConfWordPlace place)
{
    if (place == ConfWordPlace::Value)
        return false;
    // A leading mark would be read as the start of a quotation; a mark further inside a bare word
    // is plain text.
    if (isQuote(word[0]))
        return false;
    if (place == ConfWordPlace::Name) {
        // At the start of a line a bare word may not begin like another token or a comment.
        if (!*word || word[0] == '-' || word[0] == ':' || word[0] == '=' || word[0] == '[' || word[0] == '#')
            return false;
    }
    for (const char* p = word; *p; ++p) {
        if (isBlank(*p) || *p == ']')
            return false;
    }
    return true;
}

}  // namespace

bool confQuoteWord(const char* word, ConfWordPlace place, String& written)
{
    if (!word)
        word = "";
    // As a section name, devices stays bare and my disk becomes "my disk"; a word that holds a
    // double mark and needs quoting is put in single marks. Null is treated as an empty word.
    if (readsBackBare(word, place)) {
        written.assignText(word);
        return true;
    }
    bool hasDouble = std::strchr(word, '"') != nullptr;
    if (hasDouble && std::strchr(word, '\'') != nullptr) {
        written.clear();
        return false;
    }
    const char* mark = hasDouble ? "'" : "\"";
    String quoted;
    quoted.assignConcat(mark, word);
    written.assignConcat(quoted.text(), mark);
    return true;
}
