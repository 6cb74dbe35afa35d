#include <gtest/gtest.h>

#include <cerrno>

#include "console/core/error.h"

TEST(Error, AChainReadsAsItsOwnTextThenItsCauses) {
    CMsgError outer("Loading of options XML failed.", new CMsgError("middle", new CSysError(ENOENT)));
    EXPECT_EQ(outer.GetMessage(true), "Loading of options XML failed.\nmiddle\nNo such file or directory\n");
    EXPECT_EQ(outer.GetMessage(false), "Loading of options XML failed.\n");
}

TEST(Error, MessagesOfEachKind) {
    struct Case { const char* what; CError* error; const char* message; };
    const Case cases[] = {
        {"base", new CError, ""},
        {"text with its own line feed", new CMsgError("done\n"), "done\n"},
        {"empty text", new CMsgError(""), ""},
        {"unknown system code, inner not shown", new CSysError(999999, new CMsgError("inner")),
         "An unknown system error occurred.\n"},
        {"parse error without a name", new CXmlParseError("", 3, 7, "unexpected end"),
         "Error at (3, 7): unexpected end\n"},
        {"parse error with a name", new CXmlParseError("UI", 1, 2, "bad"), "Error in 'UI' at (1, 2): bad\n"},
        {"result code with a description", new CComError(kErrorPointer, "no document"),
         "Invalid pointer; no document\n"},
        {"result code alone", new CComError(kErrorFail, ""), "Unspecified error\nError Code: 0x80004005. \n"},
        {"unknown result code alone", new CComError(0x12345, ""), "\nError Code: 0x12345. \n"},
    };
    for (const Case& c : cases) {
        CErrorPtr error(c.error);
        EXPECT_EQ(error->GetMessage(true), c.message) << c.what;
    }
}

TEST(Error, ThrowHelpersThrowAPointerThatOwnsItsCause) {
    try {
        try {
            ThrowSysError(EACCES);
        } catch (CError* e) {
            ThrowMsgErrorFormat(e, "Can't load language dll: %s", "x");
        }
        FAIL() << "nothing thrown";
    } catch (CError* e) {
        CErrorPtr error(e);
        EXPECT_EQ(error->GetMessage(true), "Can't load language dll: x\nPermission denied\n");
        ASSERT_NE(error->Inner(), nullptr);
    }
}

TEST(Error, ReportErrorGoesToTheInstalledReporter) {
    static std::string shown;
    static long shownFlags = 0;
    SetErrorReporter([](const CError& error, long flags) {
        shown = error.GetMessage(true);
        shownFlags = flags;
        return 1;
    });
    EXPECT_EQ(ReportError(CMsgError("boom"), kErrorIcon), 1);
    SetErrorReporter(nullptr);
    EXPECT_EQ(shown, "boom\n");
    EXPECT_EQ(shownFlags, kErrorIcon);
    EXPECT_EQ(ReportError(CMsgError("logged only"), kErrorIcon), 0);
}
