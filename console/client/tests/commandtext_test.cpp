// Command words as the service's tokenizer reads them back.
#include <gtest/gtest.h>

#include "console/client/commandtext.h"

namespace {

TEST(CommandText, WordsAreQuotedOnlyWhereTheTokenizerWouldSplitOrMisreadThem) {
    struct Case {
        const char* word;
        bool carried;
        const char* quoted;
    } cases[] = {
        {"user", true, "user"},
        {"a#b", true, "a#b"},
        {"has\"inside", true, "has\"inside"},
        {"two words", true, "\"two words\""},
        {"tab\there", true, "\"tab\there\""},
        {"#comment", true, "\"#comment\""},
        {"-option", true, "\"-option\""},
        {":value", true, "\":value\""},
        {"=value", true, "\"=value\""},
        {"[section", true, "\"[section\""},
        {"close]", true, "\"close]\""},
        {"\"lead", true, "'\"lead'"},
        {"'lead", true, "\"'lead\""},
        {"say \"hi\"", true, "'say \"hi\"'"},
        {"both\"'", false, ""},
        {"cr\r", false, ""},
        {"lf\n", false, ""},
    };
    for (const Case& c : cases) {
        std::string quoted = "stale";
        EXPECT_EQ(QuoteControlWord(c.word, quoted), c.carried) << c.word;
        EXPECT_EQ(quoted, c.quoted) << c.word;
    }
}

TEST(CommandText, LoginSendsThePasswordOnlyWithAUserName) {
    std::string text;
    ASSERT_TRUE(LoginCommandText("", "", text));
    EXPECT_EQ(text, "login\n");
    ASSERT_TRUE(LoginCommandText("", "secret", text));
    EXPECT_EQ(text, "login\n");
    ASSERT_TRUE(LoginCommandText("u", "p", text));
    EXPECT_EQ(text, "login u p\n");
    ASSERT_TRUE(LoginCommandText("my name", "", text));
    EXPECT_EQ(text, "login \"my name\"\n");
    EXPECT_FALSE(LoginCommandText("u", "p\nshutdown", text));
    EXPECT_TRUE(text.empty());
}

}  // namespace
