/*
 * Checks how ConfTokenizer splits one configuration line into typed tokens, and that words written
 * by confQuoteWord read back unchanged. Expected token lists cover the grammar case by case, while
 * a sweep over generated lines checks that reading comes to an end. A tokenizer holds its position
 * in the line, so the order of nextToken and rewind calls matters, and each line gets a new
 * tokenizer. An error token carries no text and is followed by the end token.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conftokenizer.h"

namespace {

struct Tok {
    ConfToken token;
    std::string text;
    bool operator==(const Tok& other) const { return token == other.token && text == other.text; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t)
{
    return os << "{" << int(t.token) << ", \"" << t.text << "\"}";
}

// All tokens of a line up to and including TOKEN_END; bounded by the line's length.
std::vector<Tok> tokenize(const std::string& line)
{
    ConfTokenizer tokenizer(line.c_str());
    std::vector<Tok> tokens;
    // Allows line.size() + 2 calls, enough for one token per character and the end. A tokenizer
    // that stops moving then gives a list that fails the comparison instead of a test that hangs.
    for (size_t i = 0; i <= line.size() + 1; ++i) {
        // A new String per call keeps the text of one token from showing up in the next, which
        // matters for TOKEN_END, expected with empty text.
        String text;
        ConfToken token = tokenizer.nextToken(text);
        tokens.push_back({token, text.text()});
        if (token == TOKEN_END)
            break;
    }
    return tokens;
}

// One input line with the complete list expected from tokenize(), the closing END included.
struct Case {
    const char* line;
    std::vector<Tok> tokens;
};

const Tok END{TOKEN_END, ""};
const Tok ERR{TOKEN_ERROR, ""};
// These builders keep the table readable. OV("") and ERR are different results: "-file: x" gives
// an empty value and then the word x, whereas "-file:" at the end of the line gives an error.
Tok W(const char* t) { return {TOKEN_WORD, t}; }
Tok S(const char* t) { return {TOKEN_SECTION, t}; }
Tok ON(const char* t) { return {TOKEN_OPTION_NAME, t}; }
Tok OV(const char* t) { return {TOKEN_OPTION_VALUE, t}; }
Tok VN(const char* t) { return {TOKEN_VARIABLE_NAME, t}; }
Tok VV(const char* t) { return {TOKEN_VARIABLE_VALUE, t}; }

TEST(ConfTokenizer, LinesGiveTheirTokens)
{
    // Blanks around '=' decide the meaning: "Port = 3260" is a variable name and its value, but
    // "Port=3260" is a single word. Likewise '#' starts a comment at the start of a token, not
    // inside one, so "x#y # z" gives just x#y.
    const Case cases[] = {
        {"", {END}},
        {"  \t\r\n", {END}},
        {"# only a comment", {END}},
        {"[devices]", {S("devices"), END}},
        {"  [devices]  # trailing comment", {S("devices"), END}},
        {"[\"my section\"]", {S("my section"), END}},
        {"[a b]", {ERR, END}},
        {"[devices", {ERR, END}},
        {"[", {ERR, END}},
        {"Port = 3260", {VN("Port"), VV("3260"), END}},
        {"Port\t=\t3260 # comment", {VN("Port"), VV("3260"), END}},
        {"Port=3260", {W("Port=3260"), END}},
        {"Port =", {VN("Port"), ERR, END}},
        {"Port =   ", {VN("Port"), ERR, END}},
        {"Name = \"a value\"", {VN("Name"), VV("a value"), END}},
        {"=", {ERR, END}},
        {"add \\\\.\\Cdrom0 -sessions:2", {W("add"), W("\\\\.\\Cdrom0"), ON("sessions"), OV("2"), END}},
        {"add dev -file: x", {W("add"), W("dev"), ON("file"), OV(""), W("x"), END}},
        {"add dev -file", {W("add"), W("dev"), ON("file"), END}},
        {"add dev -file:", {W("add"), W("dev"), ON("file"), ERR, END}},
        {"-file:'C:\\My Images\\a.iso'", {ON("file"), OV("C:\\My Images\\a.iso"), END}},
        {"-file:\"a b\"c", {ON("file"), OV("a b"), W("c"), END}},
        {"\"a b\" 'c d'", {W("a b"), W("c d"), END}},
        {"'it\"s'", {W("it\"s"), END}},
        {"\"\"", {W(""), END}},
        {"\"unterminated", {ERR, END}},
        {"-file:'unterminated", {ON("file"), ERR, END}},
        {"-:x", {ON(""), OV("x"), END}},
        {"-x-y", {ON("x"), ON("y"), END}},
        {"-a1b2!", {ON("a1b2"), W("!"), END}},
        {"a:b", {W("a:b"), END}},
        {"x#y # z", {W("x#y"), END}},
        {"a\"b", {W("a\"b"), END}},
        // A stray ']' is a word of its own, so every token moves on.
        {"add x ]", {W("add"), W("x"), W("]"), END}},
        {"]]", {W("]"), W("]"), END}},
        {"[x]]", {S("x"), W("]"), END}},
        {"ab]cd", {W("ab"), W("]"), W("cd"), END}},
        {":]", {OV(""), W("]"), END}},
        {"= ]", {VV(""), W("]"), END}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenize(c.line), c.tokens) << "line: " << c.line;
}

TEST(ConfTokenizer, EveryTokenButTheEndMovesOn)
{
    // Every line of up to four characters from the characters that start or end tokens.
    const char alphabet[] = {' ', '[', ']', '-', ':', '=', '"', '\'', '#', 'a', '1'};
    // The array is built from single characters without a closing zero, so sizeof gives exactly
    // its 11 elements.
    const size_t n = sizeof alphabet;
    // Becomes 11 to the fourth power, 14641 lines.
    size_t total = 1;
    for (int i = 0; i < 4; ++i)
        total *= n;
    for (size_t code = 0; code < total; ++code) {
        std::string line;
        // Reads code as a base-11 number, lowest digit first, one digit per character. Code 12 is
        // 1 + 1 * 11 and gives "[[" with two blanks. Shorter lines occur padded with blanks: code
        // 9 is 'a' and three blanks.
        for (size_t c = code, i = 0; i < 4; ++i, c /= n)
            line.push_back(alphabet[c % n]);
        ConfTokenizer tokenizer(line.c_str());
        bool ended = false;
        // Five calls at most: four tokens of one character each, then the end.
        for (size_t i = 0; i <= line.size() && !ended; ++i) {
            int32_t before = tokenizer.position();
            String text;
            ConfToken token = tokenizer.nextToken(text);
            // Tested before the position check, because the end token need not move the position.
            if (token == TOKEN_END) {
                ended = true;
                break;
            }
            // A caller that loops until TOKEN_END relies on this: a token that left the position
            // unchanged would be read forever.
            ASSERT_GT(tokenizer.position(), before) << "line: '" << line << "' token " << int(token);
        }
        ASSERT_TRUE(ended) << "line: '" << line << "'";
    }
}

TEST(ConfTokenizer, RewindReadsTheTokenAgain)
{
    ConfTokenizer tokenizer("  add   -file:x");
    String text;
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_WORD);
    // The start of a token is where the previous one ended, before the blanks are skipped: 0 here
    // although "add" begins at 2, and 5 below although '-' stands at 8.
    EXPECT_EQ(tokenizer.tokenStart(), 0);
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_OPTION_NAME);
    EXPECT_EQ(tokenizer.tokenStart(), 5);
    // Goes back to position 5, so the option name is read a second time and its value follows as
    // usual.
    tokenizer.rewind();
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_OPTION_NAME);
    EXPECT_STREQ(text.text(), "file");
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_OPTION_VALUE);
    EXPECT_STREQ(text.text(), "x");
    EXPECT_STREQ(tokenizer.rest(), "");
}

// After an error the remaining words are dropped: the position jumps to the line's length, and
// "more words" never appears as tokens.
TEST(ConfTokenizer, ErrorMovesToTheEnd)
{
    ConfTokenizer tokenizer("[a b] more words");
    String text;
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_ERROR);
    EXPECT_EQ(tokenizer.position(), tokenizer.length());
    EXPECT_EQ(tokenizer.nextToken(text), TOKEN_END);
}

TEST(ConfTokenizer, QuotedFormsReadBackAsTheSameWord)
{
    // A raw word, the place it is written to, the exact text expected in the line, and the token
    // that text must give when read back.
    struct Q {
        const char* word;
        ConfWordPlace place;
        const char* written;
        ConfToken token;
    };
    const ConfWordPlace N = ConfWordPlace::Name, V = ConfWordPlace::Value, S = ConfWordPlace::Section;
    // A name is quoted when it would not read back bare: empty, with a blank or ']', or starting
    // with '-' or '#'. A value is quoted even when plain. Double quotes are the default; single
    // quotes are taken when a value contains a double one. Quotes inside a bare name, as in a"b'c,
    // need no quoting.
    const Q cases[] = {
        {"plain", N, "plain", TOKEN_WORD},
        {"plain", V, "\"plain\"", TOKEN_WORD},
        {"two words", N, "\"two words\"", TOKEN_WORD},
        {"", N, "\"\"", TOKEN_WORD},
        {"a]b", N, "\"a]b\"", TOKEN_WORD},
        {"-dash", N, "\"-dash\"", TOKEN_WORD},
        {"#hash", N, "\"#hash\"", TOKEN_WORD},
        {"a\"b'c", N, "a\"b'c", TOKEN_WORD},
        {"say \"hi\"", V, "'say \"hi\"'", TOKEN_WORD},
        {"it's", V, "\"it's\"", TOKEN_WORD},
        {"devices", S, "[devices]", TOKEN_SECTION},
        {":\"'#-#", S, "[:\"'#-#]", TOKEN_SECTION},
        {"a b", S, "[\"a b\"]", TOKEN_SECTION},
        {"'x", S, "[\"'x\"]", TOKEN_SECTION},
    };
    for (const Q& q : cases) {
        String written;
        ASSERT_TRUE(confQuoteWord(q.word, q.place, written)) << q.word;
        std::string line = written.text();
        // confQuoteWord returns the section name without brackets, and the tokenizer recognises a
        // section by its '[', so they are added here.
        if (q.place == S)
            line = "[" + line + "]";
        EXPECT_EQ(line, q.written);
        ConfTokenizer tokenizer(line.c_str());
        String back;
        EXPECT_EQ(tokenizer.nextToken(back), q.token) << q.written;
        EXPECT_STREQ(back.text(), q.word);
    }
    String written;
    // Either kind of quote would end the quoted text early, so no written form exists and the call
    // returns false. A word with just one kind fits inside the other.
    EXPECT_FALSE(confQuoteWord("both \" and '", ConfWordPlace::Value, written));
    EXPECT_TRUE(confWordNeedsBothQuotes("both \" and '"));
    EXPECT_FALSE(confWordNeedsBothQuotes("only \""));
}

}  // namespace
